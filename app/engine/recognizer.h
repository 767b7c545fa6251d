#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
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

  /// Asked between pieces of the audio with the seconds of it searched so
  /// far; false stops the recognition.
  using KeepGoing = std::function<bool(double searchedSeconds)>;

  /// The longest stretch of audio it takes in one call, in seconds: a
  /// recording's neighbouring utterances are handed to it together, with the
  /// pauses between them, up to this length. 0: one utterance at a time.
  virtual double windowSeconds() const { return 0; }

  /// Told before the first audio of each recording which model was chosen
  /// for the recording's language.
  virtual void startRecording(const SpeechModel& model) { (void)model; }

  /// Recognises `samples` (one channel at the engine's sample rate),
  /// searching them a fraction of a second at a time and asking `keepGoing`
  /// after each piece, so that a request to stop is heard within a small
  /// share of a second of work (a long stretch takes seconds). Gives the
  /// segments heard, in order, with times in seconds from the start of
  /// `samples` and their text as the engine writes it (a segment's text may
  /// be empty or blank); none when nothing was heard. Gives std::nullopt
  /// when `keepGoing` said stop: the rest is then left unsearched. The result
  /// depends on `samples` and the recording's model alone (an engine that
  /// detects the language may keep what it detected in a recording's first
  /// call for the rest of that recording): nothing else carries over from
  /// one call to the next, a stopped one included, and the pieces do not
  /// change what is heard.
  /// Failure: "RECOGNITION_FAILED".
  [[nodiscard]] virtual TaskResult<std::optional<std::vector<Segment>>> recognize(std::span<const std::int16_t> samples,
                                                                                  const KeepGoing& keepGoing) = 0;

  /// Pieces it works on at once elsewhere (a speech server): a recording's
  /// pieces are handed to it with `send`, up to this many ahead of the
  /// oldest one not yet taken back with `receive`. 0: one piece at a time,
  /// with `recognize`.
  virtual std::size_t piecesAtOnce() const { return 0; }

  /// Hands over the recording's next piece (as `recognize` takes it)
  /// without waiting for it to be heard.
  virtual void send(std::span<const std::int16_t> samples) { (void)samples; }

  /// The segments of the oldest piece handed over and not yet taken back,
  /// as `recognize` gives them. Waits for them, asking `keepGoing` (with 0)
  /// at least every 0.1 s; std::nullopt when it said stop. A failure or a
  /// stop drops every piece still out (see `dropPieces`).
  [[nodiscard]] virtual TaskResult<std::optional<std::vector<Segment>>> receive(const KeepGoing& keepGoing);

  /// Stops the work on every piece handed over and not taken back, at once.
  virtual void dropPieces() {}

  /// The language heard in the recording when it was asked to detect it
  /// ("auto"), as a code of the language table ("de"); empty when not
  /// known.
  virtual std::string detectedLanguage() const { return {}; }
};

/// A speech recognition engine: which languages it has models for, and
/// recognisers loaded with them. Safe to use from several threads at once.
class SpeechEngine {
 public:
  virtual ~SpeechEngine() = default;

  /// The engine's name, as transcripts and lists show it: "PocketSphinx".
  virtual std::string name() const = 0;

  /// The sample rate its recognisers take audio at.
  virtual int sampleRate() const = 0;

  /// The model for a task's language. Failure: "UNSUPPORTED_LANGUAGE",
  /// naming the installed languages.
  [[nodiscard]] virtual TaskResult<SpeechModel> modelFor(std::string_view language) const = 0;

  /// Loads `model`. Failure: "MODEL_LOAD_FAILED".
  [[nodiscard]] virtual TaskResult<std::unique_ptr<Recognizer>> load(const SpeechModel& model) const = 0;

  /// What is installed for it, as people are shown it.
  virtual std::vector<InstalledModel> installedModels() const = 0;
};

/// Where a library's warnings and errors go, a line at a time. A library
/// has one log for the whole process, so each engine keeps one of these for
/// its library, and the last engine made sets the sink. Safe to use from any
/// thread.
class LibraryMessages {
 public:
  void setSink(std::function<void(std::string_view line)> sink);
  /// Hands `line` to the sink, if there is one.
  void write(std::string_view line);

 private:
  std::mutex lock_;
  std::function<void(std::string_view)> sink_;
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
