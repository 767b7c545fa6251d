#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/engine/recognizer.h"
#include "app/engine/speech_model.h"

namespace bramble::app {

/// How a recogniser hands an utterance to the library.
enum class UtteranceSearch {
  /// A fraction of a second at a time, asking between pieces whether to go
  /// on (for models that normalise each utterance by its own mean and use
  /// no gain control, which is what the installed ones do; others are
  /// searched whole).
  inPieces,
  /// In one call, as the library does on its own: the words the pieces must
  /// agree with. Asks whether to go on only before the final pass.
  whole,
};

inline constexpr const char* kPocketSphinxEngineName = "PocketSphinx";

/// The PocketSphinx engine: 16 kHz audio, models installed as its packages
/// lay them out.
class PocketSphinxEngine final : public SpeechEngine {
 public:
  /// `modelDirectory`: where the models are installed (see
  /// `installedPocketSphinxModels`). `messages`: where the library's warnings
  /// and errors go, a line at a time (its informational chatter is
  /// dropped); without it the library says nothing at all. The library has
  /// one log for the whole process: the last engine made sets it.
  explicit PocketSphinxEngine(std::string modelDirectory, std::function<void(std::string_view line)> messages = {},
                              UtteranceSearch search = UtteranceSearch::inPieces);

  std::string name() const override { return kPocketSphinxEngineName; }
  int sampleRate() const override { return 16000; }
  /// The model installed for the language (see `modelForLanguage`).
  [[nodiscard]] TaskResult<SpeechModel> modelFor(std::string_view language) const override;
  [[nodiscard]] TaskResult<std::unique_ptr<Recognizer>> load(const SpeechModel& model) const override;
  std::vector<InstalledModel> installedModels() const override;

 private:
  std::string modelDirectory_;
  UtteranceSearch search_;
};

/// The models installed under `modelDirectory`, sorted by tag. Each language
/// is a subdirectory named by its lower-case tag ("en-us") that holds an
/// acoustic-model directory of the same name, the language model
/// "<tag>.lm.bin" (or ".lm", ".lm.dmp") and a pronunciation dictionary
/// ("*.dict"). Incomplete directories are not models.
std::vector<SpeechModel> installedPocketSphinxModels(const std::string& modelDirectory);

/// A recognised word as the dictionary spells it, cleaned for people: the
/// alternative-pronunciation mark ("read(2)") removed. Empty for the
/// recogniser's own markers (silence, sentence bounds, noise fillers).
std::string displayWord(std::string_view word);

}  // namespace bramble::app
