#include "app/engine/transcription.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <utility>

#include "app/engine/audio_decoder.h"
#include "app/engine/speech_segmenter.h"
#include "base/decimal.h"
#include "base/utf8.h"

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
              hours(maximumSeconds) + " (setting max_audio_hours, or BRAMBLE_WORKER_MAX_AUDIO_HOURS).")};
}

}  // namespace

std::string readableText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    if (const auto decoded = utf8::decodeFirst(text)) {
      out.append(text.substr(0, decoded->length));
      text.remove_prefix(decoded->length);
    } else {
      utf8::append(out, 0xFFFD);
      text.remove_prefix(1);
    }
  }
  const std::size_t first = out.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  return out.substr(first, out.find_last_not_of(" \t\r\n") - first + 1);
}

TranscriptionOutcome transcribeRecording(const std::string& audioPath, const SpeechModel& model, int sampleRate,
                                         const std::function<TaskResult<Recognizer*>()>& recognizer,
                                         double maximumSeconds, const ProgressCheck& progress) {
  auto reader = AudioReader::open(audioPath, sampleRate);
  if (!reader) return std::move(reader.error());
  // A header's claim is enough to refuse: a sparse file can claim days of
  // audio and cost nothing to make.
  const double declared = (*reader)->declaredSeconds();
  if (declared > maximumSeconds) return tooLong(audioPath, declared, maximumSeconds);
  const auto maximumSamples = static_cast<std::size_t>(maximumSeconds * sampleRate);

  TaskResult<Recognizer*> loaded = recognizer();
  if (!loaded) return std::move(loaded.error());
  Recognizer& recognizing = **loaded;
  recognizing.startRecording(model);
  const auto window = static_cast<std::size_t>(std::max(0.0, recognizing.windowSeconds()) * sampleRate);

  const auto started = std::chrono::steady_clock::now();
  SegmenterSettings settings;
  settings.sampleRate = sampleRate;
  SpeechStream stream(settings);
  Transcription result;
  result.transcript.sourcePath = audioPath;
  result.transcript.language = model.tag;
  result.transcript.engine = model.engine;
  result.transcript.model = model.name;

  // Segments of the stretch at `offset` seconds, `length` long, as the
  // transcript keeps them.
  const auto keep = [&](std::vector<Segment>& heard, double offset, double length) {
    for (Segment& segment : heard) {
      segment.text = readableText(segment.text);
      if (segment.text.empty()) continue;
      // An engine may end a segment at its window's end, past the audio.
      const double start = std::clamp(segment.start, 0.0, length);
      const double end = std::clamp(segment.end, start, length);
      // To the millisecond, as the segments file keeps them, so that the
      // documents written now and those rendered from that file agree.
      segment.start = toMilliseconds(offset + start);
      segment.end = toMilliseconds(offset + end);
      for (TimedWord& word : segment.words) {
        const double wordStart = std::clamp(word.start, 0.0, length);
        word.start = toMilliseconds(offset + wordStart);
        word.end = toMilliseconds(offset + std::clamp(word.end, wordStart, length));
      }
      result.transcript.segments.push_back(std::move(segment));
    }
  };

  // Pieces handed to an engine that works on several at once, oldest first
  // (their offset and length in seconds); dropped if the recording ends
  // early.
  const std::size_t ahead = recognizing.piecesAtOnce();
  std::deque<std::pair<double, double>> pending;
  struct DropPending {
    Recognizer& recognizer;
    const std::deque<std::pair<double, double>>& pending;
    ~DropPending() {
      if (!pending.empty()) recognizer.dropPieces();
    }
  } dropPending{recognizing, pending};
  // Takes back the oldest piece handed over.
  const auto receiveOldest = [&]() -> std::optional<TranscriptionOutcome> {
    const auto [offset, length] = pending.front();
    const auto recognizeStarted = std::chrono::steady_clock::now();
    auto heard = recognizing.receive([&](double) { return progress(offset, declared); });
    result.recognitionSeconds += secondsSince(recognizeStarted);
    if (!heard) {
      pending.clear();
      return TaskFailure{heard.error().code, oneLine(heard.error().detail + " (at " + fixed(offset, 2) + " s)")};
    }
    if (!*heard) {
      pending.clear();
      return TranscriptionStopped{};
    }
    pending.pop_front();
    keep(**heard, offset, length);
    if (!progress(offset + length, declared)) return TranscriptionStopped{};
    return std::nullopt;
  };

  // Utterances waiting to be recognised together: neighbours whose span
  // fits the recogniser's window, the pauses between them as silence, so
  // that each segment's times map straight back onto the recording.
  std::size_t groupBegin = 0;
  std::vector<std::int16_t> group;
  const auto recognizeGroup = [&]() -> std::optional<TranscriptionOutcome> {
    if (group.empty()) return std::nullopt;
    const double offset = static_cast<double>(groupBegin) / sampleRate;
    const double length = static_cast<double>(group.size()) / sampleRate;
    if (ahead > 0) {
      pending.emplace_back(offset, length);
      recognizing.send(std::exchange(group, {}));
      while (pending.size() >= ahead) {
        if (auto ended = receiveOldest()) return ended;
      }
      return std::nullopt;
    }
    const auto recognizeStarted = std::chrono::steady_clock::now();
    // Asked within the utterances too: recognising a long stretch takes seconds.
    auto heard = recognizing.recognize(group, [&](double searched) { return progress(offset + searched, declared); });
    result.recognitionSeconds += secondsSince(recognizeStarted);
    group.clear();
    if (!heard)
      return TaskFailure{heard.error().code, oneLine(heard.error().detail + " (at " + fixed(offset, 2) + " s)")};
    if (!*heard) return TranscriptionStopped{};
    keep(**heard, offset, length);
    if (!progress(offset + length, declared)) return TranscriptionStopped{};
    return std::nullopt;
  };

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
      const std::size_t end = utterance.begin + utterance.samples.size();
      if (!group.empty() && end - groupBegin > window) {
        if (auto ended = recognizeGroup()) return std::move(*ended);
      }
      if (group.empty()) groupBegin = utterance.begin;
      group.resize(utterance.begin - groupBegin);
      group.insert(group.end(), utterance.samples.begin(), utterance.samples.end());
      if (window == 0) {
        if (auto ended = recognizeGroup()) return std::move(*ended);
      }
    }
    if (!more) {
      if (auto ended = recognizeGroup()) return std::move(*ended);
      while (!pending.empty()) {
        if (auto ended = receiveOldest()) return std::move(*ended);
      }
    }
    // Utterances still waiting in the group, or pieces still out, are not
    // done yet.
    const double done = !pending.empty()
                            ? pending.front().first
                            : static_cast<double>(group.empty() ? stream.handedOut() : groupBegin) / sampleRate;
    if (!progress(done, declared)) return TranscriptionStopped{};
  }
  result.detectedLanguage = recognizing.detectedLanguage();
  result.transcript.detectedLanguage = result.detectedLanguage;
  result.transcript.duration = static_cast<double>(decoded) / sampleRate;
  result.seconds = secondsSince(started);
  return result;
}

}  // namespace bramble::app
