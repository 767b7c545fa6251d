#include "app/engine/whisper_languages.h"

#include <algorithm>
#include <array>
#include <utility>

#include "app/engine/speech_model.h"

namespace bramble::app {
namespace {

// In the engine's order: a language's position is its token's.
constexpr std::array<std::string_view, 100> kCodes = {
    "en", "zh", "de", "es", "ru", "ko", "fr", "ja", "pt",  "tr", "pl", "ca", "nl", "ar", "sv",  "it", "id",
    "hi", "fi", "vi", "he", "uk", "el", "ms", "cs", "ro",  "da", "hu", "ta", "no", "th", "ur",  "hr", "bg",
    "lt", "la", "mi", "ml", "cy", "sk", "te", "fa", "lv",  "bn", "sr", "az", "sl", "kn", "et",  "mk", "br",
    "eu", "is", "hy", "ne", "mn", "bs", "kk", "sq", "sw",  "gl", "mr", "pa", "si", "km", "sn",  "yo", "so",
    "af", "oc", "ka", "be", "tg", "sd", "gu", "am", "yi",  "lo", "uz", "fo", "ht", "ps", "tk",  "nn", "mt",
    "sa", "lb", "my", "bo", "tl", "mg", "as", "tt", "haw", "ln", "ha", "ba", "jw", "su", "yue",
};

// Their names in English, as servers name a language they detected.
constexpr std::array<std::string_view, 100> kNames = {
    "english",    "chinese",    "german",        "spanish",        "russian",   "korean",     "french",
    "japanese",   "portuguese", "turkish",       "polish",         "catalan",   "dutch",      "arabic",
    "swedish",    "italian",    "indonesian",    "hindi",          "finnish",   "vietnamese", "hebrew",
    "ukrainian",  "greek",      "malay",         "czech",          "romanian",  "danish",     "hungarian",
    "tamil",      "norwegian",  "thai",          "urdu",           "croatian",  "bulgarian",  "lithuanian",
    "latin",      "maori",      "malayalam",     "welsh",          "slovak",    "telugu",     "persian",
    "latvian",    "bengali",    "serbian",       "azerbaijani",    "slovenian", "kannada",    "estonian",
    "macedonian", "breton",     "basque",        "icelandic",      "armenian",  "nepali",     "mongolian",
    "bosnian",    "kazakh",     "albanian",      "swahili",        "galician",  "marathi",    "punjabi",
    "sinhala",    "khmer",      "shona",         "yoruba",         "somali",    "afrikaans",  "occitan",
    "georgian",   "belarusian", "tajik",         "sindhi",         "gujarati",  "amharic",    "yiddish",
    "lao",        "uzbek",      "faroese",       "haitian creole", "pashto",    "turkmen",    "nynorsk",
    "maltese",    "sanskrit",   "luxembourgish", "myanmar",        "tibetan",   "tagalog",    "malagasy",
    "assamese",   "tatar",      "hawaiian",      "lingala",        "hausa",     "bashkir",    "javanese",
    "sundanese",  "cantonese",
};

// Codes people write that Whisper knows under another: withdrawn ISO 639-1
// codes, the Norwegian macrolanguage's written standard, and codes Whisper
// spells its own way.
constexpr std::pair<std::string_view, std::string_view> kAliases[] = {
    {"iw", "he"},       // Hebrew, withdrawn code
    {"in", "id"},       // Indonesian, withdrawn code
    {"ji", "yi"},       // Yiddish, withdrawn code
    {"mo", "ro"},       // Moldavian, now Romanian
    {"nb", "no"},       // Norwegian Bokmål
    {"jv", "jw"},       // Javanese: Whisper's code is "jw"
    {"fil", "tl"},      // Filipino, written as Tagalog
    {"cmn", "zh"},      // Mandarin
    {"zh-yue", "yue"},  // Cantonese as an extended tag
};

}  // namespace

std::span<const std::string_view> whisperLanguageCodes() { return kCodes; }

std::optional<std::string> detectedLanguageCode(std::string_view name) {
  std::string folded = foldLanguageTag(name);
  if (const auto at = std::ranges::find(kNames, folded); at != kNames.end()) {
    return std::string(kCodes[static_cast<std::size_t>(at - kNames.begin())]);
  }
  if (std::ranges::find(kCodes, folded) != kCodes.end()) return folded;
  return std::nullopt;
}

std::optional<std::string> whisperLanguageCode(std::string_view tag) {
  std::string folded = foldLanguageTag(tag);
  if (folded == "auto") return folded;
  for (const auto& [alias, code] : kAliases) {
    if (folded == alias || (folded.starts_with(alias) && folded[alias.size()] == '-')) return std::string(code);
  }
  const std::string_view primary = std::string_view(folded).substr(0, folded.find('-'));
  if (std::ranges::find(kCodes, primary) == kCodes.end()) return std::nullopt;
  return std::string(primary);
}

}  // namespace bramble::app
