#include "app/engine/speech_model.h"

#include <algorithm>
#include <cctype>

namespace bramble::app {
namespace {

std::string primaryLanguage(std::string_view foldedTag) {
  return std::string(foldedTag.substr(0, foldedTag.find('-')));
}

}  // namespace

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

TaskResult<SpeechModel> modelForLanguage(std::string_view language, const std::vector<SpeechModel>& installed) {
  const std::string wanted = foldLanguageTag(language);
  if (!wanted.empty()) {
    for (const SpeechModel& model : installed) {
      if (foldLanguageTag(model.tag) == wanted) return model;
    }
    if (wanted.find('-') == std::string::npos) {
      for (const SpeechModel& model : installed) {
        if (primaryLanguage(foldLanguageTag(model.tag)) == wanted) return model;
      }
    }
  }
  std::vector<std::string> tags;
  tags.reserve(installed.size());
  for (const SpeechModel& model : installed) tags.push_back(model.tag);
  return std::unexpected(unsupportedLanguage(language, tags));
}

std::vector<std::string> installedLanguages(const std::vector<InstalledModel>& models) {
  std::vector<std::string> names;
  for (const InstalledModel& model : models) {
    for (const std::string& tag : model.languages) {
      if (std::ranges::find(names, tag) == names.end()) names.push_back(tag);
    }
  }
  return names;
}

TaskFailure unsupportedLanguage(std::string_view language, const std::vector<std::string>& installed) {
  std::string names;
  for (const std::string& tag : installed) {
    if (!names.empty()) names += ", ";
    names += tag;
  }
  if (names.empty()) names = "none";
  return TaskFailure{
      failure_code::kUnsupportedLanguage,
      oneLine("No speech model is installed for the language \"" + std::string(language) +
              "\". Installed languages: " + names + "."),
  };
}

}  // namespace bramble::app
