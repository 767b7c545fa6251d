#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace bramble::app {

/// The languages Whisper models know, by their codes in the engine's own
/// order: a multilingual model knows the first 99, the newest large models
/// also the hundredth ("yue", Cantonese).
std::span<const std::string_view> whisperLanguageCodes();

/// The language a task asks for as a code Whisper knows: "auto" for
/// language detection; otherwise the primary language of a BCP-47 tag
/// ("pt-BR" -> "pt", "zh-Hans" -> "zh", "sr-Latn-RS" -> "sr"), whatever its
/// letter case and whether "-" or "_" joins its parts, with the old and
/// alternative codes mapped to Whisper's ("iw" -> "he", "nb" -> "no", "jv" ->
/// "jw", "fil" -> "tl"). None for a language Whisper does not know.
std::optional<std::string> whisperLanguageCode(std::string_view tag);

/// The code of a language a server says it detected: its name in English as
/// Whisper spells it ("english", "haitian creole"; any letter case) or its
/// code ("en"). None for anything else.
std::optional<std::string> detectedLanguageCode(std::string_view name);

}  // namespace bramble::app
