#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/engine/recognizer.h"
#include "app/engine/remote_engine.h"

namespace bramble::app {

/// Several engines as one, in order of preference: a task's language goes to
/// the first engine that has a model for it, and each model is loaded by the
/// engine that chose it. All take audio at the same sample rate.
class SpeechEngines final : public SpeechEngine {
 public:
  /// `engines`: at least one, in order of preference, all at one sample rate.
  explicit SpeechEngines(std::vector<std::unique_ptr<SpeechEngine>> engines);

  /// The engines' names, joined with "+".
  std::string name() const override;
  int sampleRate() const override;
  /// The first engine's model for the language. Failure: the first failure
  /// other than "UNSUPPORTED_LANGUAGE"; else "UNSUPPORTED_LANGUAGE" naming
  /// every language installed for any engine, each once, in the engines'
  /// order.
  [[nodiscard]] TaskResult<SpeechModel> modelFor(std::string_view language) const override;
  /// Loads with the engine named by `model.engine`.
  [[nodiscard]] TaskResult<std::unique_ptr<Recognizer>> load(const SpeechModel& model) const override;
  /// Every engine's, in the engines' order.
  std::vector<InstalledModel> installedModels() const override;

 private:
  std::vector<std::unique_ptr<SpeechEngine>> engines_;
};

/// Where the worker's engines find their models, and how they compute.
struct EngineSettings {
  /// PocketSphinx's models (see `speechModelDirectory`).
  std::string pocketSphinxModels;
  /// Whisper's "*.bin" models (see `whisperModelDirectory`).
  std::string whisperModels;
  /// One more Whisper model, wherever it is.
  std::optional<std::string> whisperModelFile;
  /// Threads each Whisper recognition computes with.
  int whisperThreads = 1;
  /// Speech servers, and whether they come before the local engines.
  std::vector<RemoteEndpoint> remotes = {};
  bool remotesFirst = true;
  /// How the remote engine cuts and sends (its piece length from the
  /// settings).
  RemoteTuning remoteTuning = {};
};

/// The worker's engines in order of preference: the speech servers (unless
/// set to come last), Whisper, when the worker was built with it and this
/// processor runs it, PocketSphinx, then the speech servers set to come
/// last.
/// `messages` hears the libraries' warnings and errors; `notes` (when given)
/// why an engine was left out.
std::unique_ptr<SpeechEngine> workerSpeechEngines(const EngineSettings& settings,
                                                  const std::function<void(std::string_view line)>& messages,
                                                  std::vector<std::string>* notes = nullptr);

/// True when the worker was built with the Whisper engine.
bool whisperBuiltIn();

/// The text `Bramble --list-models` prints: one line per installed model, in
/// order of preference, each "<engine>\t<model>\t<languages>\t<detail>"
/// (languages separated by spaces), then a line "languages:" and every
/// installed language, each once. A Whisper model that is damaged says so in
/// its detail.
std::string listInstalledModels(const SpeechEngine& engines);

}  // namespace bramble::app
