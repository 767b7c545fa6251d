#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/engine/recognizer.h"
#include "app/engine/speech_model.h"
#include "app/engine/whisper_model.h"

struct whisper_context;

namespace bramble::app {

inline constexpr const char* kWhisperEngineName = "Whisper";

/// Where the Whisper engine finds its models and how it computes.
struct WhisperSettings {
  /// Searched for "*.bin" models in the ggml format.
  std::string modelDirectory;
  /// One more model, wherever it is.
  std::optional<std::string> modelFile;
  /// Threads that each recognition computes with. The same model, audio and
  /// thread count always give the same text and times.
  int threads = 1;
};

/// The whisper.cpp engine: ggml model files (English-only or multilingual)
/// that people download themselves; 16 kHz audio, heard a window of up to
/// 30 s at a time, greedily decoded at temperature 0 without falling back to
/// sampling, so that the same audio always gives the same transcript.
class WhisperEngine final : public SpeechEngine {
 public:
  /// `messages`: where the library's warnings and errors go, a line at a
  /// time (its informational chatter is dropped). The library has one log
  /// for the whole process: the last engine made sets it.
  explicit WhisperEngine(WhisperSettings settings, std::function<void(std::string_view line)> messages = {});

  std::string name() const override { return kWhisperEngineName; }
  int sampleRate() const override { return 16000; }
  /// The largest installed model (most weights; for English an English-only
  /// model before a multilingual one of the same size; else the first by
  /// file name) that serves the language: a multilingual model any language it
  /// knows and "auto" (its language detection), an English-only model
  /// English. Failure: "UNSUPPORTED_LANGUAGE", naming the languages of the
  /// installed models.
  [[nodiscard]] TaskResult<SpeechModel> modelFor(std::string_view language) const override;
  /// A recogniser with its own decoding state over the model, which is
  /// loaded once and shared by every recogniser of this engine while the
  /// file stays the same. Failure: "MODEL_LOAD_FAILED" for a file that is
  /// not a whole model or that the library refuses.
  [[nodiscard]] TaskResult<std::unique_ptr<Recognizer>> load(const SpeechModel& model) const override;
  std::vector<InstalledModel> installedModels() const override;

  /// The models found, and a line for each file that was left out.
  std::vector<WhisperModelFile> findModels(std::vector<std::string>* problems = nullptr) const;

 private:
  WhisperSettings settings_;
  mutable std::mutex loading_;
  /// Loaded models by path and revision, while a recogniser uses them.
  mutable std::map<std::string, std::weak_ptr<whisper_context>> loaded_;
};

/// The languages `model` serves, as tasks name them: "en" for an
/// English-only model; the codes it knows and "auto" for a multilingual one.
std::vector<std::string> whisperModelLanguages(const WhisperModelFile& model);

/// False when this processor lacks what the engine was built to use (on x86:
/// AVX2, FMA, F16C and BMI2); the worker then leaves the engine out.
bool whisperRunsHere();

/// The library's version, for logs and lists.
std::string whisperVersion();

}  // namespace bramble::app
