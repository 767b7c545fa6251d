/*
 * Checks that a transcript is summarised by picking a few of its own segments, unchanged and in
 * order. Helpers turn plain lists of sentences into segments and transcripts with regular times.
 * One group of tests calls chooseSummarySegments and measures the chosen indexes against limits on
 * length, overlap and total words. The others call summarize and look at the segments, the header
 * and the note, which tells a recording too short to summarise from one without speech.
 */
#include "app/documents/summary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace bramble::app {
namespace {

std::vector<Segment> segmentsOf(const std::vector<std::string>& texts) {
  std::vector<Segment> segments;
  double start = 0;
  for (const std::string& text : texts) {
    // Segments last 2 s with 1 s between them, so the third runs from 6 to 8 s. Repeated sentences
    // therefore still differ in their times.
    segments.push_back(Segment{start, start + 2, text, {}});
    start += 3;
  }
  return segments;
}

Transcript transcriptOf(const std::vector<std::string>& texts) {
  return Transcript{
      "/audio/clip.wav", "en-US", 3.0 * static_cast<double>(texts.size()), segmentsOf(texts), {}, {}, {}, {}};
}

// A set counts a repeated word once, so overlap is measured in distinct words. The length test is
// in bytes and drops words such as us and is.
std::set<std::string> contentWordsOf(const std::string& text) {
  std::set<std::string> words;
  for (const std::string& word : contentTokens(text)) {
    if (word.size() >= 3 && !isStopWord(word)) words.insert(word);
  }
  return words;
}

std::vector<std::string> repeated(const std::vector<std::string>& passage, int times) {
  std::vector<std::string> texts;
  for (int i = 0; i < times; ++i) texts.insert(texts.end(), passage.begin(), passage.end());
  return texts;
}

const std::vector<std::string> kPassage = {
    "the old mill stood beside the river for two hundred years",
    "farmers brought their grain from every valley around it",
    "when the railway came the mill slowly lost its trade",
    "today the building is a museum of local history",
};

// Ten sentences hold 95 words and five one-word replies bring the total to 100. A fifth of that is
// 20 words, room for two of the sentences at most, as the three shortest already take 26.
const std::vector<std::string> kMeeting = {
    "good morning everyone let us start with the budget review",
    "third",
    "the bridge repair budget is forty thousand over the estimate",
    "yes",
    "steel prices rose sharply after the contract was signed",
    "we could delay the park renovation to cover the bridge",
    "okay",
    "the park committee will object to any further delay",
    "then we ask the council for an emergency grant instead",
    "agreed",
    "next item is the summer festival and its volunteers",
    "we need twenty more volunteers for the weekend shifts",
    "the library can host the volunteer training sessions",
    "fine",
    "let us meet again in two weeks to confirm the grant",
};

TEST(ContentTokens, SplitsOnAnythingButLettersDigitsAndInnerApostrophes) {
  // Tokens are lower-cased but not filtered: the and 2 stay in. The apostrophe inside don't is
  // kept, while the one ending trains' is dropped.
  EXPECT_EQ(contentTokens("Don't STOP--the 2 trains' wheels!"),
            (std::vector<std::string>{"don't", "stop", "the", "2", "trains", "wheels"}));
  EXPECT_TRUE(contentTokens(" ... ").empty());
}

TEST(Summarize, KeepsFewDistinctWellFormedSegmentsInOrder) {
  const struct {
    const char* name;
    std::vector<std::string> texts;
  } cases[] = {
      {"a passage repeated twenty times", repeated(kPassage, 20)},
      {"a short meeting with one-word segments", kMeeting},
      {"a meeting told twice", repeated(kMeeting, 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Segment> segments = segmentsOf(c.texts);
    const std::vector<std::size_t> chosen = chooseSummarySegments(segments);
    // With nothing chosen, the loops below would have nothing to check and the test would pass.
    ASSERT_FALSE(chosen.empty());
    EXPECT_LT(chosen.size(), segments.size());
    // is_sorted lets equal neighbours through, but an index chosen twice fails the overlap check
    // below, as it shares all its words with itself.
    EXPECT_TRUE(std::ranges::is_sorted(chosen));
    std::size_t allWords = 0;
    for (const Segment& segment : segments) allWords += contentTokens(segment.text).size();
    std::size_t keptWords = 0;
    for (std::size_t a = 0; a < chosen.size(); ++a) {
      const std::string& text = segments[chosen[a]].text;
      keptWords += contentTokens(text).size();
      EXPECT_GE(contentTokens(text).size(), kSummaryMinimumWords) << text;
      for (std::size_t b = 0; b < a; ++b) {
        // No two say (nearly) the same: they share under half their
        // content words.
        const auto x = contentWordsOf(text);
        const auto y = contentWordsOf(segments[chosen[b]].text);
        std::size_t shared = 0;
        for (const std::string& word : x) shared += y.contains(word);
        // If the smaller set has five words, two may be shared (4 < 5) but not three. With four
        // words, one may be shared, as 2 * 2 < 4 is false.
        EXPECT_LT(2 * shared, std::min(x.size(), y.size())) << text << " / " << segments[chosen[b]].text;
      }
    }
    // Multiplying avoids the rounding of an integer division. The passage told twenty times has 20
    // * 39 = 780 words, which allows 156.
    EXPECT_LE(keptWords * 5, allWords) << "more than a fifth of the words";
  }
}

TEST(Summarize, ARepeatedPassageIsSummarisedOnceWhateverTheRepeats) {
  // The word allowance grows with the repeats, from 80 segments to 120, yet the number chosen must
  // not grow with it.
  EXPECT_EQ(summarize(transcriptOf(repeated(kPassage, 20))).segments.size(),
            summarize(transcriptOf(repeated(kPassage, 30))).segments.size());
}

TEST(Summarize, TheSummaryKeepsTheTimesAndTheHeader) {
  const Transcript transcript = transcriptOf(kMeeting);
  const Transcript summary = summarize(transcript);
  EXPECT_EQ(summary.sourcePath, transcript.sourcePath);
  EXPECT_EQ(summary.language, transcript.language);
  // The duration remains that of the whole recording, 15 * 3 = 45 s, not the time the kept
  // segments take.
  EXPECT_EQ(summary.duration, transcript.duration);
  for (const Segment& kept : summary.segments) {
    // Looking up the whole segment, not just its text, ties each kept one to an original.
    EXPECT_NE(std::ranges::find(transcript.segments, kept), transcript.segments.end()) << kept.text;
  }
  EXPECT_TRUE(summary.note.empty());
}

TEST(Summarize, WhatIsTooShortSaysSoInsteadOfRepeatingIt) {
  const struct {
    const char* name;
    std::vector<std::string> texts;
  } cases[] = {
      {"one segment only", {"the committee approved the bridge budget for next year"}},
      {"two segments", {"the committee approved the bridge budget", "steel prices rose sharply after that"}},
      {"one-word segments", {"yes", "third", "okay", "no", "fine", "agreed"}},
  };
  for (const auto& c : cases) {
    // The first two cases have 9 and 12 words, so a fifth is under three words and no sentence
    // fits. The last has six segments, but each is a single word.
    const Transcript summary = summarize(transcriptOf(c.texts));
    EXPECT_TRUE(summary.segments.empty()) << c.name;
    EXPECT_EQ(summary.note, kTooShortToSummarize) << c.name;
  }
}

TEST(Summarize, NoSpeechStaysNoSpeech) {
  // An empty transcript must not get the too-short note, although its summary is just as empty.
  const Transcript summary = summarize(transcriptOf({}));
  EXPECT_TRUE(summary.segments.empty());
  EXPECT_TRUE(summary.note.empty());  // the documents then say that no speech was recognised
}

}  // namespace
}  // namespace bramble::app
