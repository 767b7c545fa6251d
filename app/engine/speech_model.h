#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/task/task_failure.h"

namespace bramble::app {

/// The files of one installed language: what a recogniser loads.
struct SpeechModel {
  std::string tag;            // shown to people: "en-US"
  std::string acousticModel;  // directory
  std::string languageModel;  // file
  std::string dictionary;     // file
  /// What the transcript names as its maker: the engine, and this model's
  /// own name within it.
  std::string engine;
  std::string name;

  friend bool operator==(const SpeechModel&, const SpeechModel&) = default;
};

/// A language tag folded for comparison: trimmed, lower case, "_" as "-".
std::string foldLanguageTag(std::string_view tag);

/// "en-us" -> "en-US": the region in upper case, as people write it.
std::string displayLanguageTag(std::string_view foldedTag);

/// The model for a task's language. The tag matches a model's tag whatever
/// its letter case and whether "-" or "_" joins the parts; a bare language
/// ("en") takes the first installed model of that language. Anything else
/// fails with "UNSUPPORTED_LANGUAGE" and a detail that names the installed
/// languages.
[[nodiscard]] TaskResult<SpeechModel> modelForLanguage(std::string_view language,
                                                       const std::vector<SpeechModel>& installed);

/// Where the models are: `configured` (the `BRAMBLE_SPEECH_MODEL_DIR`
/// setting, for tests and custom installs) when given and not empty, else
/// the location found at build time.
std::string speechModelDirectory(const std::optional<std::string>& configured);

}  // namespace bramble::app
