#include "app/engine/whisper_languages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace bramble::app {
namespace {

TEST(WhisperLanguageCode, MapsStoredLanguageCodesToWhispers) {
  const std::pair<const char*, const char*> cases[] = {
      // BCP-47 tags: the primary language decides, whatever the region or script.
      {"en-US", "en"},
      {"en-GB", "en"},
      {"fr-FR", "fr"},
      {"pt-BR", "pt"},
      {"es-419", "es"},
      {"zh-Hans", "zh"},
      {"zh-Hant-TW", "zh"},
      {"zh-TW", "zh"},
      {"sr-Latn-RS", "sr"},
      // Bare codes, spelt as people spell them.
      {"de", "de"},
      {"DE", "de"},
      {" it ", "it"},
      {"pt_br", "pt"},
      {"haw", "haw"},
      {"yue", "yue"},
      // Old and alternative codes.
      {"iw", "he"},
      {"iw-IL", "he"},
      {"in", "id"},
      {"ji", "yi"},
      {"mo", "ro"},
      {"nb", "no"},
      {"nb-NO", "no"},
      {"nn", "nn"},
      {"jv", "jw"},
      {"jw", "jw"},
      {"fil", "tl"},
      {"fil-PH", "tl"},
      {"cmn-Hans", "zh"},
      {"zh-yue", "yue"},
      // Language detection.
      {"auto", "auto"},
      {"AUTO", "auto"},
  };
  for (const auto& [tag, code] : cases) {
    const auto mapped = whisperLanguageCode(tag);
    ASSERT_TRUE(mapped) << tag;
    EXPECT_EQ(*mapped, code) << tag;
  }
}

TEST(WhisperLanguageCode, LanguagesWhisperDoesNotKnowMapToNothing) {
  for (const char* tag : {"", "-", "x-klingon", "tlh", "und", "english", "e", "ind", "zz-ZZ", "auto-detect"}) {
    EXPECT_FALSE(whisperLanguageCode(tag)) << tag;
  }
}

TEST(WhisperLanguageCode, EveryCodeOfTheTableIsKnownOnceAndMapsToItself) {
  const auto codes = whisperLanguageCodes();
  ASSERT_EQ(codes.size(), 100U);
  // The positions are the engine's token order: English first, Cantonese,
  // which only the newest large models know, last.
  EXPECT_EQ(codes.front(), "en");
  EXPECT_EQ(codes.back(), "yue");
  EXPECT_EQ(std::set(codes.begin(), codes.end()).size(), codes.size());
  for (const std::string_view code : codes) EXPECT_EQ(whisperLanguageCode(code).value_or(""), code);
}

}  // namespace
}  // namespace bramble::app
