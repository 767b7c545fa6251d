/*
 * Matches the language a task asks for to an installed model and words the failure when there is
 * none. Tags are compared only in folded form, so case, underscores and surrounding blanks make no
 * difference, and are turned into their display form for the model handed back. An exact match is
 * preferred to one that shares only the primary language.
 */
#include "app/engine/speech_model.h"

#include <algorithm>
#include <cctype>

namespace bramble::app {
namespace {

// Expects a folded tag, as only "-" splits it. "en-gb" gives "en"; for "en", find returns npos and
// substr keeps the whole tag.
std::string primaryLanguage(std::string_view foldedTag) {
  return std::string(foldedTag.substr(0, foldedTag.find('-')));
}

/// A folded tag of subtags of 1 to 8 letters or digits joined by "-": "en",
/// "en-gb", "zh-hans-cn"; not "", "en-" or "en--gb".
bool wellFormedTag(std::string_view folded) {
  // Characters in the current subtag, reset at each "-".
  std::size_t length = 0;
  for (const char c : folded) {
    if (c == '-') {
      if (length == 0) return false;
      length = 0;
    } else if (std::isalnum(static_cast<unsigned char>(c)) == 0 || ++length > 8) {
      return false;
    }
  }
  // Zero here means an empty tag or one that ends in "-".
  return length > 0;
}

}  // namespace

// " en_US " becomes "en-us". The casts to unsigned char matter: the ctype functions are undefined
// for negative values, which bytes above 127 can be.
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
  // As BCP 47 writes tags: the language in lower case, a script in title
  // case ("Hans"), a two-letter region in capitals ("US"); everything after a
  // single-letter subtag (an extension or private use) in lower case.
  std::string shown(foldedTag);
  bool first = true;
  bool extension = false;
  // For "zh-hans-cn" the subtags start at 0, 3 and 8, giving "zh-Hans-CN"; the last end is 10, so
  // the next start, 11, ends the loop.
  for (std::size_t at = 0; at <= shown.size();) {
    const std::size_t end = std::min(shown.find('-', at), shown.size());
    const std::size_t length = end - at;
    const bool letters =
        std::all_of(shown.begin() + static_cast<std::ptrdiff_t>(at), shown.begin() + static_cast<std::ptrdiff_t>(end),
                    [](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; });
    // Once set it stays set, so "en-x-us" keeps its "us" in lower case.
    extension = extension || (!first && length == 1);
    if (!first && !extension && letters && (length == 2 || length == 4)) {
      for (std::size_t i = at; i < end; ++i) {
        if (length == 2 || i == at) shown[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(shown[i])));
      }
    }
    first = false;
    at = end + 1;
  }
  return shown;
}

std::string shownLanguageTag(std::string_view language) { return displayLanguageTag(foldLanguageTag(language)); }

TaskResult<SpeechModel> modelForLanguage(std::string_view language, const std::vector<SpeechModel>& installed) {
  const std::string wanted = foldLanguageTag(language);
  const auto served = [&language](const SpeechModel& model) {
    // A copy, so the installed entry keeps its own tag while the result carries the one asked for:
    // "en_gb" served by an "en-US" model comes back as "en-GB".
    SpeechModel chosen = model;
    chosen.tag = shownLanguageTag(language);
    return chosen;
  };
  // Without this check "en-" would be cut to "en" and served; a malformed tag goes straight to the
  // failure.
  if (wellFormedTag(wanted)) {
    for (const SpeechModel& model : installed) {
      if (foldLanguageTag(model.tag) == wanted) return served(model);
    }
    // Any variant of a language ("en-GB", "en-AU") is served by the first
    // model of that language when none is installed for the variant itself.
    const std::string language = primaryLanguage(wanted);
    for (const SpeechModel& model : installed) {
      if (primaryLanguage(foldLanguageTag(model.tag)) == language) return served(model);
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
    if (!model.usable) continue;
    for (const std::string& tag : model.languages) {
      // Compares exact spelling and keeps the order of first appearance, and with it the engines'
      // preference.
      if (std::ranges::find(names, tag) == names.end()) names.push_back(tag);
    }
  }
  return names;
}

TaskFailure unsupportedLanguage(std::string_view language, const std::vector<std::string>& installed,
                                const std::vector<InstalledModel>& leftOut) {
  std::string names;
  for (const std::string& tag : installed) {
    if (!names.empty()) names += ", ";
    names += tag;
  }
  if (names.empty()) names = "none";
  std::string unusable;
  for (const InstalledModel& model : leftOut) {
    // The first model opens the sentence and later ones follow after "; ", so with nothing left
    // out the text stays empty and gets no full stop.
    unusable += (unusable.empty() ? " Left out: " : "; ") + model.engine + " " + model.name + " (" + model.detail + ")";
  }
  if (!unusable.empty()) unusable += ".";
  return TaskFailure{
      failure_code::kUnsupportedLanguage,
      oneLine("No speech model is installed for the language \"" + std::string(language) +
              "\". Installed languages: " + names + "." + unusable),
  };
}

}  // namespace bramble::app
