#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "app/speech_model.h"
#include "app/speech_segmenter.h"
#include "app/task_failure.h"
#include "app/transcript.h"

struct ps_decoder_s;

namespace bramble::app {

/// One loaded speech recogniser. Loading reads the acoustic model, language
/// model and dictionary, which takes far longer than recognising a short
/// recording, so a worker keeps one per thread for its whole life. Not
/// thread-safe: one thread uses it at a time.
class Recognizer {
 public:
  /// Loads `model`. Failure: "MODEL_LOAD_FAILED".
  [[nodiscard]] static TaskResult<std::unique_ptr<Recognizer>> load(const SpeechModel& model);

  Recognizer(const Recognizer&) = delete;
  Recognizer& operator=(const Recognizer&) = delete;
  ~Recognizer();

  /// Recognises each span of `samples` (16 kHz mono) as one utterance and
  /// returns a segment for each span that holds words, with the times of its
  /// first and last word. Failure: "RECOGNITION_FAILED".
  [[nodiscard]] TaskResult<std::vector<Segment>> recognize(std::span<const std::int16_t> samples,
                                                           const std::vector<SpeechSpan>& spans);

 private:
  explicit Recognizer(ps_decoder_s* decoder) : decoder_(decoder) {}

  ps_decoder_s* decoder_;
};

/// Where the recogniser library's warnings and errors go (its informational
/// chatter is dropped). Set once, before any recogniser is loaded; without
/// it the library says nothing at all.
void routeRecognizerMessages(std::function<void(std::string_view line)> sink);

/// The library ends the process on some errors (a damaged model file, for
/// one) instead of reporting them. While one of these lives on a thread, its
/// handler is told such an error's message on that thread just before the
/// process ends, so that the task at hand can be marked failed first.
class FatalErrorGuard {
 public:
  explicit FatalErrorGuard(std::function<void(std::string_view message)> handler);
  FatalErrorGuard(const FatalErrorGuard&) = delete;
  FatalErrorGuard& operator=(const FatalErrorGuard&) = delete;
  ~FatalErrorGuard();

 private:
  std::function<void(std::string_view)> handler_;
  std::function<void(std::string_view)>* previous_;
};

/// A recognised word as the dictionary spells it, cleaned for people: the
/// alternative-pronunciation mark ("read(2)") removed. Empty for the
/// recogniser's own markers (silence, sentence bounds, noise fillers).
std::string displayWord(std::string_view word);

}  // namespace bramble::app
