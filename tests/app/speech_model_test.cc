/*
 * Checks how a requested language tag is matched to an installed speech model, and how installed
 * models are discovered on disk. The matching tests hand modelForLanguage lists built in place
 * with made-up paths. The discovery tests lay out directories under a temporary root and read back
 * what installedPocketSphinxModels returns. The last test joins both steps on the model directory
 * compiled into the test.
 */
#include "app/engine/speech_model.h"
#include "app/engine/pocketsphinx_recognizer.h"

#include <gtest/gtest.h>

#include "support/process_runner.h"

namespace bramble::app {
namespace {

const std::vector<SpeechModel> kInstalled = {
    {"en-US", "/m/en-us/en-us", "/m/en-us/en-us.lm.bin", "/m/en-us/cmudict-en-us.dict", "PocketSphinx", "en-us"},
};

TEST(LanguageMatching, EveryEnglishSpellingAndVariantPicksTheUsModelAndShowsItsTag) {
  const struct {
    const char* language;
    const char* shown;  // in the transcript's header
  } rows[] = {
      {"en", "en"},
      {"en-US", "en-US"},
      {"en_us", "en-US"},
      {"EN-us", "en-US"},
      {"En_US", "en-US"},
      {" en-us ", "en-US"},
      {"EN", "en"},
      // Variants with no model of their own: the English model serves them.
      {"en-GB", "en-GB"},
      {"en-AU", "en-AU"},
      {"en-IN", "en-IN"},
      {"en_gb", "en-GB"},
      {"en-latn-gb", "en-Latn-GB"},
      {"EN-US-X-TWAIN", "en-US-x-twain"},
  };
  for (const auto& row : rows) {
    auto model = modelForLanguage(row.language, kInstalled);
    ASSERT_TRUE(model) << row.language;
    EXPECT_EQ(model->name, "en-us") << row.language;
    // The tag returned is the request in normal case, not the installed model's: en_gb yields
    // en-GB although the list holds just en-US. A four-letter script gets a capital, a region goes
    // to upper case, and what follows x is lower case.
    EXPECT_EQ(model->tag, row.shown) << row.language;
  }
}

TEST(LanguageMatching, OtherLanguagesFailNamingTheInstalledOnes) {
  // A shared prefix is not enough, so eng and english fail. Empty subtags fail too, as in en- or
  // en--gb, and so does a 13-letter subtag, where BCP 47 allows eight.
  for (const char* language :
       {"fr", "fr-FR", "eng", "english", "e", "en-", "-en", "en--gb", "", "en-toolongsubtag", "en/gb"}) {
    auto model = modelForLanguage(language, kInstalled);
    ASSERT_FALSE(model) << language;
    EXPECT_EQ(model.error().code, "UNSUPPORTED_LANGUAGE");
    EXPECT_NE(model.error().detail.find("en-US"), std::string::npos) << model.error().detail;
  }
  auto none = modelForLanguage("fr", {});
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().detail.find("none"), std::string::npos);
}

TEST(LanguageMatching, ErrorDetailStaysOnOneLine) {
  auto model = modelForLanguage("fr\nInjected: line", kInstalled);
  ASSERT_FALSE(model);
  EXPECT_EQ(model.error().detail.find('\n'), std::string::npos);
}

TEST(LanguageMatching, BareLanguageWithSeveralRegionsTakesTheFirstByTag) {
  // The list is already in tag order, as installedPocketSphinxModels returns it, so en and the
  // unmatched en-AU both take en-GB, whose name is g.
  const std::vector<SpeechModel> installed = {{"en-GB", "a", "b", "c", "E", "g"}, {"en-US", "d", "e", "f", "E", "h"}};
  auto bare = modelForLanguage("en", installed);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->name, "g");
  auto exact = modelForLanguage("en_us", installed);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->name, "h");
  auto variant = modelForLanguage("en-AU", installed);
  ASSERT_TRUE(variant);
  EXPECT_EQ(variant->name, "g");
}

class InstalledModels : public ::testing::Test {
 protected:
  // For en-us this writes en-us/en-us/mdef, en-us/en-us.lm.bin and en-us/cmudict-en-us.dict under
  // root. The files are empty, so a model counts by their presence.
  void addModel(const std::string& tag, bool withLanguageModel = true, bool withDictionary = true) {
    const std::string base = root.path() + "/" + tag;
    testing::writeFile(base + "/" + tag + "/mdef", "");
    if (withLanguageModel) testing::writeFile(base + "/" + tag + ".lm.bin", "");
    if (withDictionary) testing::writeFile(base + "/cmudict-" + tag + ".dict", "");
  }
  testing::TemporaryDirectory root;
};

TEST_F(InstalledModels, CompleteDirectoriesAreModelsSortedByTag) {
  addModel("fr-fr");
  addModel("en-us");
  addModel("de-de", /*withLanguageModel=*/false);
  addModel("es-es", true, /*withDictionary=*/false);
  testing::writeFile(root.path() + "/README", "");
  const auto models = installedPocketSphinxModels(root.path());
  ASSERT_EQ(models.size(), 2U);
  EXPECT_EQ(models[0].tag, "en-US");
  EXPECT_EQ(models[0].acousticModel, root.path() + "/en-us/en-us");
  EXPECT_EQ(models[0].languageModel, root.path() + "/en-us/en-us.lm.bin");
  EXPECT_EQ(models[0].dictionary, root.path() + "/en-us/cmudict-en-us.dict");
  EXPECT_EQ(models[1].tag, "fr-FR");
}

TEST_F(InstalledModels, MissingDirectoryHasNone) {
  EXPECT_TRUE(installedPocketSphinxModels(root.path() + "/nowhere").empty());
}

TEST(InstalledModelsOnThisMachine, TheUsEnglishModelIsFound) {
  const auto models = installedPocketSphinxModels(BRAMBLE_SPEECH_MODEL_DIR);
  auto model = modelForLanguage("en-US", models);
  // The message is built only when the assertion fails, so error() is not read from a successful
  // result.
  ASSERT_TRUE(model) << model.error().detail;
}

}  // namespace
}  // namespace bramble::app
