#include "app/recognizer.h"

#include <gtest/gtest.h>

#include "app/audio_decoder.h"
#include "app_test_support.h"

namespace bramble::app {
namespace {

TEST(DisplayWord, DropsMarkersAndAlternativePronunciationMarks) {
  const std::pair<const char*, const char*> cases[] = {
      {"read(2)", "read"}, {"it's", "it's"},   {"<sil>", ""},     {"<s>", ""},    {"</s>", ""},
      {"[NOISE]", ""},     {"++UM++", ""},     {"(2)", "(2)"},    {"", ""},       {"mr", "mr"},
  };
  for (const auto& [word, shown] : cases) EXPECT_EQ(displayWord(word), shown) << word;
}

/// One recogniser for the whole suite: loading takes about a second.
class Recognition : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto model = modelForLanguage("en-US", installedSpeechModels(BRAMBLE_SPEECH_MODEL_DIR));
    ASSERT_TRUE(model);
    auto loaded = Recognizer::load(*model);
    ASSERT_TRUE(loaded) << loaded.error().detail;
    recognizer = std::move(*loaded);
  }
  static void TearDownTestSuite() { recognizer.reset(); }

  static std::vector<Segment> transcribe(const std::string& clip) {
    auto audio = decodeAudioFile(testing::librivoxClip(clip));
    EXPECT_TRUE(audio);
    if (!audio) return {};
    auto segments = recognizer->recognize(audio->samples, findSpeech(audio->samples));
    EXPECT_TRUE(segments);
    return segments ? *segments : std::vector<Segment>{};
  }

  static std::string text(const std::vector<Segment>& segments) {
    std::string all;
    for (const Segment& segment : segments) all += (all.empty() ? "" : " ") + segment.text;
    return all;
  }

  static inline std::unique_ptr<Recognizer> recognizer;
};

TEST_F(Recognition, HearsTheWordsWithTimesInsideTheRecording) {
  const auto segments = transcribe("0880");  // "he was not an ill disposed young man"
  ASSERT_FALSE(segments.empty());
  const std::string words = text(segments);
  EXPECT_NE(words.find("he was not"), std::string::npos) << words;
  EXPECT_NE(words.find("young man"), std::string::npos) << words;
  double previousEnd = 0;
  for (const Segment& segment : segments) {
    EXPECT_GE(segment.start, previousEnd);
    EXPECT_LT(segment.start, segment.end);
    previousEnd = segment.end;
  }
  EXPECT_LE(previousEnd, 2.99 + 0.01);
}

TEST_F(Recognition, OneTaskLeavesNoTraceInTheNext) {
  // The same recogniser serves task after task: a recording must come out
  // the same whatever came before it.
  const auto first = transcribe("0930");
  transcribe("0870");
  EXPECT_EQ(transcribe("0930"), first);
}

TEST_F(Recognition, NoSpansGiveNoSegments) {
  const std::vector<std::int16_t> silence(16000, 0);
  auto segments = recognizer->recognize(silence, {});
  ASSERT_TRUE(segments);
  EXPECT_TRUE(segments->empty());
}

}  // namespace
}  // namespace bramble::app
