#include "app/pocketsphinx_recognizer.h"

#include <gtest/gtest.h>

#include "app/audio_decoder.h"
#include "app/speech_segmenter.h"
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
    auto model = engine().modelFor("en-US");
    ASSERT_TRUE(model);
    auto loaded = engine().load(*model);
    ASSERT_TRUE(loaded) << loaded.error().detail;
    recognizer = std::move(*loaded);
  }
  static void TearDownTestSuite() { recognizer.reset(); }

  static const PocketSphinxEngine& engine() {
    static const PocketSphinxEngine engine(BRAMBLE_SPEECH_MODEL_DIR);
    return engine;
  }

  static std::vector<Segment> transcribe(const std::string& clip, Recognizer& with = *recognizer) {
    auto audio = decodeAudioFile(testing::librivoxClip(clip), engine().sampleRate());
    EXPECT_TRUE(audio);
    if (!audio) return {};
    std::vector<Segment> segments;
    for (const SpeechSpan& span : findSpeech(audio->samples)) {
      auto heard = with.recognize(std::span(audio->samples).subspan(span.begin, span.end - span.begin));
      EXPECT_TRUE(heard);
      if (!heard || heard->text.empty()) continue;
      const double offset = static_cast<double>(span.begin) / engine().sampleRate();
      segments.push_back(Segment{heard->start + offset, heard->end + offset, heard->text});
    }
    return segments;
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

}  // namespace
}  // namespace bramble::app
