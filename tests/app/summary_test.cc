#include "app/summary.h"

#include <gtest/gtest.h>

namespace bramble::app {
namespace {

std::vector<Segment> segmentsOf(const std::vector<std::string>& texts) {
  std::vector<Segment> segments;
  double start = 0;
  for (const std::string& text : texts) {
    segments.push_back(Segment{start, start + 2, text});
    start += 3;
  }
  return segments;
}

std::vector<std::string> textsOf(const std::vector<Segment>& segments) {
  std::vector<std::string> texts;
  for (const Segment& segment : segments) texts.push_back(segment.text);
  return texts;
}

TEST(ContentTokens, SplitsOnAnythingButLettersDigitsAndInnerApostrophes) {
  EXPECT_EQ(contentTokens("Don't STOP--the 2 trains' wheels!"),
            (std::vector<std::string>{"don't", "stop", "the", "2", "trains", "wheels"}));
  EXPECT_TRUE(contentTokens(" ... ").empty());
}

TEST(SummaryScore, RecurringTopicWordsOutscoreFunctionWords) {
  const auto scores = scoreSegments(segmentsOf({
      "the river flooded the valley",
      "and then it was over for them",  // stop words only
      "the river valley farmers rebuilt",
  }));
  ASSERT_EQ(scores.size(), 3U);
  EXPECT_EQ(scores[1], 0);
  EXPECT_GT(scores[0], 0);
  EXPECT_GT(scores[2], scores[0]);  // three recurring words against two
}

TEST(SummaryScore, LengthAloneDoesNotWin) {
  // The same topic words, one segment padded with filler: the padded one may
  // not win on length.
  const auto scores = scoreSegments(segmentsOf({
      "harvest festival harvest",
      "harvest festival and so on and so on and so on and so on and so on",
  }));
  EXPECT_GT(scores[0], scores[1]);
}

TEST(SummaryLength, AboutAThirdBetweenOneAndFive) {
  const std::pair<std::size_t, std::size_t> cases[] = {{0, 0}, {1, 1}, {2, 1}, {3, 1}, {4, 2},
                                                       {9, 3}, {13, 5}, {40, 5}};
  for (const auto& [segments, kept] : cases) EXPECT_EQ(summaryLength(segments), kept) << segments;
}

TEST(Summarize, KeepsTheBestSegmentsInTheirOriginalOrder) {
  const std::vector<std::string> texts = {
      "the weather was fine",                           // 0
      "the committee approved the bridge budget",       // 1: topic
      "we had lunch",                                   // 2
      "the bridge budget covers steel for the bridge",  // 3: topic, strongest
      "someone coughed",                                // 4
      "and that was that",                              // 5
      "the committee will review the budget in june",   // 6: topic
  };
  const auto summary = summarize(segmentsOf(texts));
  EXPECT_EQ(textsOf(summary), (std::vector<std::string>{texts[1], texts[3], texts[6]}));
  // Times travel with the text.
  EXPECT_EQ(summary[1].start, 9);
}

TEST(Summarize, TiesGoToTheEarlierSegment) {
  const auto summary = summarize(segmentsOf({"alpha beta", "gamma delta", "epsilon zeta", "theta iota"}));
  ASSERT_EQ(summary.size(), 2U);
  EXPECT_EQ(summary[0].text, "alpha beta");
  EXPECT_EQ(summary[1].text, "gamma delta");
}

TEST(Summarize, EmptyTranscriptGivesEmptySummary) { EXPECT_TRUE(summarize({}).empty()); }

}  // namespace
}  // namespace bramble::app
