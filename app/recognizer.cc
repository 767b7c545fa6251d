#include "app/recognizer.h"

#include "app/audio_decoder.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include <pocketsphinx.h>
#include <sphinxbase/err.h>

namespace bramble::app {
namespace {

// 100 feature frames a second: the recogniser's frame rate for 16 kHz audio.
constexpr double kFramesPerSecond = 100.0;

std::function<void(std::string_view)>& messageSink() {
  static std::function<void(std::string_view)> sink;
  return sink;
}

thread_local std::function<void(std::string_view)>* fatalHandler = nullptr;

/// The library's log callback. Its informational messages (hundreds of
/// lines per model load) are dropped; warnings and errors go to the sink, a
/// fatal error also to the thread's guard, since the library ends the
/// process right after reporting it.
void libraryMessage(void*, err_lvl_t level, const char* format, ...) {
  if (level < ERR_WARN) return;
  char text[1024];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  std::string_view line(text);
  while (!line.empty() && (line.front() == '\t' || line.front() == ' ')) line.remove_prefix(1);
  while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (line.empty()) return;
  if (messageSink()) messageSink()(line);
  if (level == ERR_FATAL && fatalHandler != nullptr && *fatalHandler) (*fatalHandler)(line);
}

/// The library logs to the terminal by default; a worker has none.
void takeOverLibraryLog() {
  static std::once_flag once;
  std::call_once(once, [] {
    // No log stream (the configuration table is printed to it), only the
    // callback.
    err_set_logfp(nullptr);
    err_set_callback(libraryMessage, nullptr);
  });
}

}  // namespace

TaskResult<std::unique_ptr<Recognizer>> Recognizer::load(const SpeechModel& model) {
  takeOverLibraryLog();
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

void routeRecognizerMessages(std::function<void(std::string_view line)> sink) {
  messageSink() = std::move(sink);
  takeOverLibraryLog();
}

FatalErrorGuard::FatalErrorGuard(std::function<void(std::string_view message)> handler)
    : handler_(std::move(handler)), previous_(fatalHandler) {
  fatalHandler = &handler_;
}

FatalErrorGuard::~FatalErrorGuard() { fatalHandler = previous_; }

std::string displayWord(std::string_view word) {
  if (word.empty() || word.front() == '<' || word.front() == '[' || word.starts_with("++")) return {};
  if (const std::size_t mark = word.find('('); mark != std::string_view::npos && mark > 0 && word.back() == ')') {
    word = word.substr(0, mark);
  }
  return std::string(word);
}

}  // namespace bramble::app
