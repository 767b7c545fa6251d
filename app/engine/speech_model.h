#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/task/task_failure.h"

namespace bramble::app {

/// The model that serves a task's language: what a recogniser loads.
struct SpeechModel {
  std::string tag;            // the language, shown to people: "en-US"
  std::string acousticModel;  // PocketSphinx: directory
  std::string languageModel;  // PocketSphinx: file
  std::string dictionary;     // PocketSphinx: file
  /// What the transcript names as its maker: the engine ("PocketSphinx",
  /// "Whisper"), and this model's own name within it ("en-us",
  /// "ggml-base.en.bin").
  std::string engine;
  std::string name;
  std::string modelFile = {};       // Whisper: the ggml file
  std::string engineLanguage = {};  // Whisper: the language it is told ("en", "pt", "auto")
  /// Changes when the model's files are replaced: a recogniser loaded from
  /// another revision is loaded again.
  std::string revision = {};

  friend bool operator==(const SpeechModel&, const SpeechModel&) = default;
};

/// One model installed for an engine, as a list of what is installed shows it.
struct InstalledModel {
  std::string engine;  // "PocketSphinx", "Whisper"
  std::string name;    // "en-us", "ggml-base.en.bin"
  /// The languages it serves, as tasks name them ("en-US"; "en", "fr", ...;
  /// "auto" for language detection).
  std::vector<std::string> languages;
  /// What else people may want to know: "base, English only".
  std::string detail = {};
  /// False for a file that is damaged or missing: listed, never chosen.
  bool usable = true;

  friend bool operator==(const InstalledModel&, const InstalledModel&) = default;
};

/// A language tag folded for comparison: trimmed, lower case, "_" as "-".
std::string foldLanguageTag(std::string_view tag);

/// A folded tag in the letter case people write it: "en-us" -> "en-US",
/// "zh-hans" -> "zh-Hans" (a region in capitals, a script in title case).
std::string displayLanguageTag(std::string_view foldedTag);

/// A task's language as transcripts show it: the tag as given, trimmed, "_"
/// as "-", in the letter case of `displayLanguageTag` ("zh_hans" ->
/// "zh-Hans", "EN-gb" -> "en-GB").
std::string shownLanguageTag(std::string_view language);

/// The model for a task's language, its tag the language as the task gave
/// it (`shownLanguageTag`). The tag matches a model's tag whatever its letter
/// case and whether "-" or "_" joins the parts; else a bare language ("en")
/// or a variant ("en-GB") takes the first installed model of that language.
/// Anything else fails with "UNSUPPORTED_LANGUAGE" and a detail that names
/// the installed languages.
[[nodiscard]] TaskResult<SpeechModel> modelForLanguage(std::string_view language,
                                                       const std::vector<SpeechModel>& installed);

/// The languages the usable ones of `models` serve, each once, in the
/// models' order.
std::vector<std::string> installedLanguages(const std::vector<InstalledModel>& models);

/// "UNSUPPORTED_LANGUAGE" for `language`, naming `installed` (or "none"),
/// then each model of `leftOut` (damaged or missing) with its detail.
TaskFailure unsupportedLanguage(std::string_view language, const std::vector<std::string>& installed,
                                const std::vector<InstalledModel>& leftOut = {});

}  // namespace bramble::app
