/*
 * Finds the speech models installed under a directory and picks one for a requested language. The
 * scan accepts a subdirectory only when its acoustic model, language model and dictionary are all
 * there, and returns the models sorted by tag. The lookup works on that list alone and does not
 * touch the disk again. Tags are compared in folded form (lower case, hyphens) and reported in
 * display form.
 */
#include "app/speech_model.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

namespace bramble::app {
namespace {

namespace fs = std::filesystem;

// The overload with an error code returns false instead of throwing, so a missing path counts as
// "no directory".
bool isDirectory(const fs::path& path) {
  std::error_code error;
  return fs::is_directory(path, error);
}

bool isFile(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

std::optional<fs::path> languageModelIn(const fs::path& directory, const std::string& tag) {
  // The order is the preference: where both "en-us.lm.bin" and "en-us.lm" exist, the first is
  // taken.
  for (const char* suffix : {".lm.bin", ".lm", ".lm.dmp"}) {
    const fs::path candidate = directory / (tag + suffix);
    if (isFile(candidate)) return candidate;
  }
  return std::nullopt;
}

/// The dictionary: the one named after the language if there is such a
/// file, else the first "*.dict" by name, so the choice never depends on the
/// order the directory lists its entries in.
std::optional<fs::path> dictionaryIn(const fs::path& directory, const std::string& tag) {
  std::vector<fs::path> dictionaries;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(directory, error)) {
    if (entry.path().extension() == ".dict" && isFile(entry.path())) dictionaries.push_back(entry.path());
  }
  if (dictionaries.empty()) return std::nullopt;
  std::ranges::sort(dictionaries);
  // The tag may stand anywhere in the name, so "en-us" finds "cmudict-en-us.dict". Case counts
  // here, and the sort above decides between several matches.
  for (const fs::path& dictionary : dictionaries) {
    if (dictionary.stem().string().find(tag) != std::string::npos) return dictionary;
  }
  return dictionaries.front();
}

std::string primaryLanguage(std::string_view foldedTag) {
  // Without a hyphen `find` gives npos and the whole tag is kept: "en-us" and "en" both give "en".
  return std::string(foldedTag.substr(0, foldedTag.find('-')));
}

}  // namespace

std::vector<SpeechModel> installedSpeechModels(const std::string& modelDirectory) {
  std::vector<SpeechModel> models;
  std::error_code error;
  // A directory that cannot be opened yields no entries, hence an empty list and no error.
  for (const auto& entry : fs::directory_iterator(modelDirectory, error)) {
    const std::string name = entry.path().filename().string();
    // Only names already in folded form count: "en-us" is taken, "en_US" is skipped. The name also
    // serves below as the prefix of the model's files.
    if (name != foldLanguageTag(name) || !isDirectory(entry.path())) continue;
    const fs::path acoustic = entry.path() / name;
    if (!isDirectory(acoustic) || !isFile(acoustic / "mdef")) continue;
    const auto languageModel = languageModelIn(entry.path(), name);
    const auto dictionary = dictionaryIn(entry.path(), name);
    if (!languageModel || !dictionary) continue;
    models.push_back(SpeechModel{displayLanguageTag(name), acoustic.string(), languageModel->string(),
                                 dictionary->string()});
  }
  // `modelForLanguage` takes the first match, so this order makes its choice independent of the
  // directory listing.
  std::ranges::sort(models, {}, &SpeechModel::tag);
  return models;
}

std::string foldLanguageTag(std::string_view tag) {
  while (!tag.empty() && std::isspace(static_cast<unsigned char>(tag.front()))) tag.remove_prefix(1);
  while (!tag.empty() && std::isspace(static_cast<unsigned char>(tag.back()))) tag.remove_suffix(1);
  std::string folded;
  folded.reserve(tag.size());
  for (const char c : tag) {
    folded += c == '_' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return folded;
}

// Measured from the first hyphen: "en-us" leaves two characters and becomes "en-US", while
// "zh-hans-cn" leaves seven and stays as it is.
std::string displayLanguageTag(std::string_view foldedTag) {
  std::string shown(foldedTag);
  const std::size_t dash = shown.find('-');
  // Only a two-letter region is written in capitals ("en-US"); a script or
  // a longer subtag keeps its case.
  if (dash != std::string::npos && shown.size() - dash - 1 == 2) {
    for (std::size_t i = dash + 1; i < shown.size(); ++i) {
      shown[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(shown[i])));
    }
  }
  return shown;
}

TaskResult<SpeechModel> modelForLanguage(std::string_view language,
                                         const std::vector<SpeechModel>& installed) {
  const std::string wanted = foldLanguageTag(language);
  if (!wanted.empty()) {
    for (const SpeechModel& model : installed) {
      if (foldLanguageTag(model.tag) == wanted) return model;
    }
    // A bare language accepts any region: "en" takes "en-GB" before "en-US" in a sorted list. A
    // tag with a region gets no such fallback, so "en-au" fails if only "en-US" is installed.
    if (wanted.find('-') == std::string::npos) {
      for (const SpeechModel& model : installed) {
        if (primaryLanguage(foldLanguageTag(model.tag)) == wanted) return model;
      }
    }
  }
  std::string names;
  for (const SpeechModel& model : installed) {
    if (!names.empty()) names += ", ";
    names += model.tag;
  }
  if (names.empty()) names = "none";
  return std::unexpected(TaskFailure{
      failure_code::kUnsupportedLanguage,
      oneLine("No speech model is installed for the language \"" + std::string(language) +
              "\". Installed languages: " + names + "."),
  });
}

std::string speechModelDirectory(const std::optional<std::string>& configured) {
  // An empty setting counts as unset and gives the built-in directory.
  if (configured && !configured->empty()) return *configured;
  return BRAMBLE_SPEECH_MODEL_DIR;
}

}  // namespace bramble::app
