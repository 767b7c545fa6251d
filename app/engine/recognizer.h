#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/engine/speech_model.h"
#include "app/task/task_failure.h"
#include "app/task/transcript.h"

namespace bramble::app {

/// One loaded speech recogniser. Loading reads the models, which takes far
/// longer than recognising a short recording, so a worker keeps one per
/// thread for its whole life. Not thread-safe: one thread uses it at a time.
class Recognizer {
 public:
  virtual ~Recognizer() = default;

  /// Asked between pieces of an utterance with the seconds of it searched
  /// so far; false stops the recognition of that utterance.
  using KeepGoing = std::function<bool(double searchedSeconds)>;

  /// Recognises `samples` (one channel at the engine's sample rate) as one
  /// utterance, searching it a fraction of a second at a time and asking
  /// `keepGoing` after each piece, so that a request to stop is heard within
  /// a small share of a second of work (a long utterance takes seconds).
  /// Gives its words, separated by single spaces, with the start of the
  /// first word and the end of the last in seconds from the start of
  /// `samples`; the text is empty when it holds no words. Gives no segment
  /// (std::nullopt) when `keepGoing` said stop: the rest of the utterance is
  /// then left unsearched. The result depends on `samples` alone: nothing
  /// carries over from one utterance to the next, a stopped one included,
  /// and the pieces do not change the words heard.
  /// Failure: "RECOGNITION_FAILED".
  [[nodiscard]] virtual TaskResult<std::optional<Segment>> recognize(std::span<const std::int16_t> samples,
                                                                     const KeepGoing& keepGoing) = 0;
};

/// A speech recognition engine: which languages it has models for, and
/// recognisers loaded with them. Safe to use from several threads at once.
class SpeechEngine {
 public:
  virtual ~SpeechEngine() = default;

  /// The sample rate its recognisers take audio at.
  virtual int sampleRate() const = 0;

  /// The model for a task's language (see `modelForLanguage`). Failure:
  /// "UNSUPPORTED_LANGUAGE", naming the installed languages.
  [[nodiscard]] virtual TaskResult<SpeechModel> modelFor(std::string_view language) const = 0;

  /// Loads `model`. Failure: "MODEL_LOAD_FAILED".
  [[nodiscard]] virtual TaskResult<std::unique_ptr<Recognizer>> load(const SpeechModel& model) const = 0;
};

/// An engine that ends the process on some errors (a damaged model file, for
/// one) calls `reportFatalError` first. While a guard lives on a thread, its
/// handler is told such an error's message on that thread before the process
/// ends, so that the task at hand can be marked failed first.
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

/// Tells the innermost guard of the calling thread, if any, about an error
/// after which the engine ends the process.
void reportFatalError(std::string_view message);

}  // namespace bramble::app
