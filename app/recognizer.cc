#include "app/recognizer.h"

#include "app/audio_decoder.h"

#include <mutex>

#include <pocketsphinx.h>
#include <sphinxbase/err.h>

namespace bramble::app {
namespace {

// 100 feature frames a second: the recogniser's frame rate for 16 kHz audio.
constexpr double kFramesPerSecond = 100.0;

/// The recogniser library reports through its own global log, written to the
/// terminal by default. A worker has no terminal, and its log would drown in
/// model-loading chatter: the library's log is switched off once.
void silenceLibraryLog() {
  static std::once_flag once;
  std::call_once(once, [] { err_set_logfp(nullptr); });
}

}  // namespace

TaskResult<std::unique_ptr<Recognizer>> Recognizer::load(const SpeechModel& model) {
  silenceLibraryLog();
  std::vector<std::string> arguments = {
      "-hmm", model.acousticModel, "-lm", model.languageModel, "-dict", model.dictionary,
      // The audio arrives already cut at pauses, so the library's own
      // silence removal stays off: every frame then maps to a time.
      "-remove_silence", "no",
      // Each span is normalised on its own, so one task's recording level
      // never leaks into the next task on the same recogniser.
      "-cmn", "batch",
      // A bound on the search per frame: noisy stretches otherwise make it
      // balloon, and on speech it costs no accuracy measured here.
      "-maxhmmpf", "10000",
  };
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());

  // Loading is serialized: the library was written for one decoder being
  // made at a time, and loading is rare.
  static std::mutex loading;
  const std::lock_guard hold(loading);
  cmd_ln_t* config = cmd_ln_parse_r(nullptr, ps_args(), static_cast<int32>(argv.size()), argv.data(), TRUE);
  if (config == nullptr) {
    return std::unexpected(TaskFailure{failure_code::kModelLoadFailed,
                                       "The speech model settings for " + model.tag + " were refused."});
  }
  ps_decoder_t* decoder = ps_init(config);
  cmd_ln_free_r(config);  // the decoder holds its own reference
  if (decoder == nullptr) {
    return std::unexpected(TaskFailure{
        failure_code::kModelLoadFailed,
        oneLine("The speech model for " + model.tag + " could not be loaded from " + model.acousticModel + "."),
    });
  }
  return std::unique_ptr<Recognizer>(new Recognizer(decoder));
}

Recognizer::~Recognizer() { ps_free(decoder_); }

TaskResult<std::vector<Segment>> Recognizer::recognize(std::span<const std::int16_t> samples,
                                                       const std::vector<SpeechSpan>& spans) {
  std::vector<Segment> segments;
  for (const SpeechSpan& span : spans) {
    const std::span<const std::int16_t> audio = samples.subspan(span.begin, span.end - span.begin);
    const double offset = static_cast<double>(span.begin) / kRecognitionSampleRate;
    if (ps_start_utt(decoder_) < 0 ||
        ps_process_raw(decoder_, audio.data(), audio.size(), FALSE, TRUE) < 0 || ps_end_utt(decoder_) < 0) {
      return std::unexpected(TaskFailure{failure_code::kRecognitionFailed,
                                         "The recogniser failed on the audio from " +
                                             std::to_string(offset) + " s."});
    }
    Segment segment;
    bool any = false;
    for (ps_seg_t* word = ps_seg_iter(decoder_); word != nullptr; word = ps_seg_next(word)) {
      const std::string text = displayWord(ps_seg_word(word));
      if (text.empty()) continue;
      int first = 0;
      int last = 0;
      ps_seg_frames(word, &first, &last);
      if (!any) segment.start = offset + first / kFramesPerSecond;
      segment.end = offset + (last + 1) / kFramesPerSecond;
      if (any) segment.text += ' ';
      segment.text += text;
      any = true;
    }
    if (any) segments.push_back(std::move(segment));
  }
  return segments;
}

std::string displayWord(std::string_view word) {
  if (word.empty() || word.front() == '<' || word.front() == '[' || word.starts_with("++")) return {};
  if (const std::size_t mark = word.find('('); mark != std::string_view::npos && mark > 0 && word.back() == ')') {
    word = word.substr(0, mark);
  }
  return std::string(word);
}

}  // namespace bramble::app
