#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/engine/recognizer.h"
#include "app/engine/speech_model.h"
#include "app/engine/whisper_model.h"

struct whisper_context;

namespace bramble::app {

inline constexpr const char* kWhisperEngineName = "Whisper";

/// How the Whisper engine decodes: the reference program's defaults, which
/// trained models are tuned and measured with. A beam search, and a window
/// whose text is too repetitive or too unlikely decoded again at a higher
/// temperature (sampling), up to 1.0. The samplers' generators are seeded
/// afresh for every recording, so a recording's transcript is the same
/// whatever was decoded before it.
struct WhisperDecoding {
  /// Candidates kept by the beam search at temperature 0 (1: greedy).
  int beamSize = 5;
  /// Candidates sampled at a temperature above 0, of which the likeliest is kept.
  int bestOf = 5;
  /// How much higher each retry's temperature is (0: no retries).
  float temperatureStep = 0.2f;
  /// A window is retried when its text's token entropy is below this
  /// (repeated phrases)...
  float entropyThreshold = 2.4f;
  /// ...or its average log-probability per token below this.
  float logProbabilityThreshold = -1.0f;
  /// A window whose no-speech probability is above this and whose text is
  /// unlikely is taken as silence.
  float noSpeechThreshold = 0.6f;
};

/// Where the Whisper engine finds its models and how it computes.
struct WhisperSettings {
  /// Searched for "*.bin" models in the ggml format.
  std::string modelDirectory;
  /// One more model, wherever it is.
  std::optional<std::string> modelFile;
  /// Threads that each recognition computes with. The transcript does not
  /// depend on it: the same model and audio give the same text and times
  /// with any thread count.
  int threads = 1;
  WhisperDecoding decoding = {};
};

/// The whisper.cpp engine: ggml model files (English-only or multilingual)
/// that people download themselves; 16 kHz audio, heard a window of up to
/// 30 s at a time, decoded as `WhisperDecoding` says.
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

  /// The models that pass `checkWhisperModelFile`, in the order found. Each
  /// file left out is told to `messages` once, with why.
  std::vector<WhisperModelFile> usableModels() const;

 private:
  /// Why `model` fails `checkWhisperModelFile`, or none; each revision of a
  /// file is checked once.
  std::optional<std::string> damageOf(const WhisperModelFile& model) const;
  /// Tells `messages` about a file left out, once for each file and reason.
  void noteLeftOut(const std::string& path, const std::string& why) const;

  WhisperSettings settings_;
  std::function<void(std::string_view line)> notes_;
  mutable std::mutex checking_;
  /// The check's outcome by path and revision.
  mutable std::map<std::string, std::optional<std::string>> checked_;
  /// Files and reasons already told.
  mutable std::set<std::string> noted_;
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

/// True once the library's computations ask whether to stop after each of
/// their steps (a few milliseconds of work), not only after each pass of
/// the encoder (up to seconds on a large model): the library's processor
/// back end was handed our stop check when the first recogniser was made.
/// False before, and with a library that makes its back end out of our reach
/// (a shared one installed on the system).
bool whisperStopsWithinComputations();

/// The library's version, for logs and lists.
std::string whisperVersion();

}  // namespace bramble::app
