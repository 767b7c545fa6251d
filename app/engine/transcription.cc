#include "app/engine/transcription.h"

#include <chrono>
#include <cstdio>

#include "app/engine/audio_decoder.h"
#include "app/engine/speech_segmenter.h"

namespace bramble::app {
namespace {

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string fixed(double value, int decimals) {
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

std::string hours(double seconds) {
  const double value = seconds / 3600;
  return fixed(value, value < 10 ? 2 : 1) + " hours";
}

TaskFailure tooLong(const std::string& path, double seconds, double maximumSeconds) {
  return TaskFailure{
      failure_code::kAudioTooLong,
      oneLine("The recording " + path + " is " + hours(seconds) + " long or more; the worker takes at most " +
              hours(maximumSeconds) + " (setting BRAMBLE_WORKER_MAX_AUDIO_HOURS).")};
}

}  // namespace

std::variant<Transcription, TaskFailure, TranscriptionStopped> transcribeRecording(
    const std::string& audioPath, const SpeechModel& model, int sampleRate,
    const std::function<TaskResult<Recognizer*>()>& recognizer, double maximumSeconds, const ProgressCheck& progress) {
  auto reader = AudioReader::open(audioPath, sampleRate);
  if (!reader) return std::move(reader.error());
  // A header's claim is enough to refuse: a sparse file can claim days of
  // audio and cost nothing to make.
  const double declared = (*reader)->declaredSeconds();
  if (declared > maximumSeconds) return tooLong(audioPath, declared, maximumSeconds);
  const auto maximumSamples = static_cast<std::size_t>(maximumSeconds * sampleRate);

  TaskResult<Recognizer*> loaded = recognizer();
  if (!loaded) return std::move(loaded.error());

  const auto started = std::chrono::steady_clock::now();
  SegmenterSettings settings;
  settings.sampleRate = sampleRate;
  SpeechStream stream(settings);
  Transcription result;
  result.transcript.sourcePath = audioPath;
  result.transcript.language = model.tag;
  result.transcript.engine = model.engine;
  result.transcript.model = model.name;
  std::vector<std::int16_t> piece;
  std::size_t decoded = 0;
  Utterance utterance;
  for (bool more = true; more;) {
    piece.clear();
    auto read = (*reader)->read(piece);
    if (!read) return std::move(read.error());
    more = *read;
    decoded += piece.size();
    if (decoded > maximumSamples) return tooLong(audioPath, static_cast<double>(decoded) / sampleRate, maximumSeconds);
    stream.add(piece);
    if (!more) stream.finish();
    while (stream.next(utterance)) {
      const double offset = static_cast<double>(utterance.begin) / sampleRate;
      const auto recognizing = std::chrono::steady_clock::now();
      // Asked within the utterance too: recognising a long one takes seconds.
      auto heard = (*loaded)->recognize(utterance.samples,
                                        [&](double searched) { return progress(offset + searched, declared); });
      result.recognitionSeconds += secondsSince(recognizing);
      if (!heard)
        return TaskFailure{heard.error().code, oneLine(heard.error().detail + " (at " + fixed(offset, 2) + " s)")};
      if (!*heard) return TranscriptionStopped{};
      Segment& segment = **heard;
      if (!segment.text.empty()) {
        segment.start += offset;
        segment.end += offset;
        for (TimedWord& word : segment.words) {
          word.start += offset;
          word.end += offset;
        }
        result.transcript.segments.push_back(std::move(segment));
      }
      if (!progress(offset + static_cast<double>(utterance.samples.size()) / sampleRate, declared)) {
        return TranscriptionStopped{};
      }
    }
    if (!progress(static_cast<double>(stream.handedOut()) / sampleRate, declared)) return TranscriptionStopped{};
  }
  result.transcript.duration = static_cast<double>(decoded) / sampleRate;
  result.seconds = secondsSince(started);
  return result;
}

}  // namespace bramble::app
