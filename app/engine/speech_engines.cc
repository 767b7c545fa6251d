/*
 * Presents an ordered list of speech engines as one engine and builds that list from the worker's
 * settings. A language is offered to the engines in turn until one answers with anything but
 * "unsupported language". The model that comes back must carry its engine's name, because loading
 * finds the engine again by that name alone. Position in the list is the preference, so the order
 * in which the engines are added decides both who serves a language and how the listing is sorted.
 */
#include "app/engine/speech_engines.h"

#include <algorithm>
#include <iterator>

#include "app/engine/pocketsphinx_recognizer.h"
#include "app/engine/speech_model.h"
#if BRAMBLE_WITH_WHISPER
#include "app/engine/whisper_recognizer.h"
#endif

namespace bramble::app {

SpeechEngines::SpeechEngines(std::vector<std::unique_ptr<SpeechEngine>> engines) : engines_(std::move(engines)) {}

std::string SpeechEngines::name() const {
  std::string names;
  for (const auto& engine : engines_) names += (names.empty() ? "" : "+") + engine->name();
  return names;
}

// Needs a non-empty list, since front() of an empty vector is undefined. The first engine can
// speak for the others because they share one rate.
int SpeechEngines::sampleRate() const { return engines_.front()->sampleRate(); }

TaskResult<SpeechModel> SpeechEngines::modelFor(std::string_view language) const {
  for (const auto& engine : engines_) {
    auto model = engine->modelFor(language);
    // Any other failure ends the search too, so a real fault in a preferred engine is reported
    // instead of being hidden by a later engine's model.
    if (model || model.error().code != failure_code::kUnsupportedLanguage) return model;
  }
  // Reached only when every engine found the language unsupported. Models that are installed but
  // unusable are passed along, so the message can say why they don't count.
  const std::vector<InstalledModel> installed = installedModels();
  std::vector<InstalledModel> leftOut;
  std::ranges::copy_if(installed, std::back_inserter(leftOut),
                       [](const InstalledModel& model) { return !model.usable; });
  return std::unexpected(unsupportedLanguage(language, installedLanguages(installed), leftOut));
}

TaskResult<std::unique_ptr<Recognizer>> SpeechEngines::load(const SpeechModel& model) const {
  for (const auto& engine : engines_) {
    // The first engine with this exact name wins, so names in the list must differ.
    if (engine->name() == model.engine) return engine->load(model);
  }
  return std::unexpected(TaskFailure{failure_code::kModelLoadFailed,
                                     oneLine("No engine \"" + model.engine + "\" for the model " + model.name + ".")});
}

std::vector<InstalledModel> SpeechEngines::installedModels() const {
  std::vector<InstalledModel> all;
  for (const auto& engine : engines_) {
    auto installed = engine->installedModels();
    all.insert(all.end(), std::make_move_iterator(installed.begin()), std::make_move_iterator(installed.end()));
  }
  return all;
}

std::unique_ptr<SpeechEngine> workerSpeechEngines(const EngineSettings& settings,
                                                  const std::function<void(std::string_view line)>& messages,
                                                  std::vector<std::string>* notes) {
  std::vector<std::unique_ptr<SpeechEngine>> engines;
  std::vector<std::size_t> remotes;
  remotes.reserve(settings.remotes.size());
  for (std::size_t i = 0; i < settings.remotes.size(); ++i) remotes.push_back(i);
  std::shared_ptr<RemoteService> remote;
  // Without endpoints the pointer stays null, which keeps the remote engine out at both places
  // below.
  if (!remotes.empty()) remote = makeRemoteService(settings.remotes, settings.remoteTuning, messages);
  if (remote && settings.remotesFirst) engines.push_back(std::make_unique<RemoteEngine>(remote, remotes));
#if BRAMBLE_WITH_WHISPER
  // Asked at run time, before the engine is created: a processor without these instructions would
  // fault on running them.
  if (whisperRunsHere()) {
    engines.push_back(std::make_unique<WhisperEngine>(
        WhisperSettings{settings.whisperModels, settings.whisperModelFile, settings.whisperThreads}, messages));
  } else if (notes != nullptr) {
    notes->push_back("Whisper is left out: this processor lacks the instructions it was built for (AVX2, FMA, F16C)");
  }
#else
  if (notes != nullptr) notes->push_back("Whisper is left out: this worker was built without it");
#endif
  // Added without any condition, so the list is never empty and sampleRate() has an engine to ask.
  engines.push_back(std::make_unique<PocketSphinxEngine>(settings.pocketSphinxModels, messages));
  if (remote && !settings.remotesFirst) engines.push_back(std::make_unique<RemoteEngine>(remote, remotes, true));
  return std::make_unique<SpeechEngines>(std::move(engines));
}

// The macro must have a value here: #if reads an undefined name as 0, but this expression would
// not compile.
bool whisperBuiltIn() { return BRAMBLE_WITH_WHISPER != 0; }

std::string listInstalledModels(const SpeechEngine& engines) {
  std::string text;
  const std::vector<InstalledModel> models = engines.installedModels();
  for (const InstalledModel& model : models) {
    std::string languages;
    for (const std::string& tag : model.languages) languages += (languages.empty() ? "" : " ") + tag;
    text += model.engine + "\t" + model.name + "\t" + languages + "\t" + model.detail + "\n";
  }
  std::string all;
  // Unusable models have their line above but add no language here. With "en" and "de" the last
  // line is "languages: en de".
  for (const std::string& tag : installedLanguages(models)) all += " " + tag;
  return text + "languages:" + all + "\n";
}

}  // namespace bramble::app
