// The documents the worker writes and the tool exports: plain text and
// Markdown, and the times they show.
#include "transcript/documents.h"

#include <gtest/gtest.h>

#include <string>

namespace bramble {
namespace {

// Compares rendered documents with exact expected text. The tests that render a document start
// from sample(), whose two segments are chosen for what they force: one begins on a rounding
// boundary, the other lies past an hour and holds Markdown punctuation. Each call builds a new
// Transcript, so a test may replace the segments or the path without touching another. The
// initialiser is positional, so it depends on the order of Transcript's fields.
Transcript sample() {
  return Transcript{
      "/recordings/board meeting_1.wav",
      "en-US",
      3725.4,
      {{0.25, 4.0, "good morning everyone", {}}, {3600.0, 3725.0, "the *budget* is [approved]", {}}},
      "",
      "",
      "",
      "",
  };
}

TEST(Timestamps, MinutesAndTenthsThenHours) {
  // Rounding to tenths comes before the split into fields: 59.96 becomes 60.0 and carries into the
  // minutes, while 3599.94 becomes 3599.9 and gets no hours field. Negative times show as zero.
  const std::pair<double, const char*> cases[] = {
      {0, "00:00.0"},       {0.04, "00:00.0"},   {0.05, "00:00.1"},       {59.96, "01:00.0"}, {754.3, "12:34.3"},
      {3599.94, "59:59.9"}, {3600, "1:00:00.0"}, {37230.5, "10:20:30.5"}, {-3, "00:00.0"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(formatTimestamp(seconds), text) << seconds;
}

TEST(PlainText, OneSegmentALine) {
  const std::string text = renderPlainText(sample());
  EXPECT_EQ(text, "good morning everyone\nthe *budget* is [approved]\n");
}

TEST(PlainText, SegmentTextWithLineBreaksStaysOnItsLine) {
  Transcript transcript = sample();
  transcript.segments = {{0, 1, "one\ntwo", {}}};
  EXPECT_EQ(renderPlainText(transcript), "one two\n");
}

TEST(Markdown, TitleSourceLanguageDurationThenTimedSegments) {
  const std::string text = renderMarkdown(sample(), DocumentKind::transcript);
  // Escapes belong in the heading and the segment text but not in the source path, because a
  // backslash inside a code span would be shown literally.
  EXPECT_EQ(text,
            "# Transcript: board meeting\\_1.wav\n"
            "\n"
            "- **Source:** `/recordings/board meeting_1.wav`\n"
            "- **Language:** en-US\n"
            "- **Duration:** 1:02:05.4\n"
            "\n"
            "## Segments\n"
            "\n"
            "**[00:00.3 - 00:04.0]** good morning everyone\n"
            "\n"
            "**[1:00:00.0 - 1:02:05.0]** the \\*budget\\* is \\[approved\\]\n");
}

TEST(Markdown, SummaryHasItsOwnTitleAndSaysWhenNothingWasHeard) {
  Transcript transcript = sample();
  transcript.segments.clear();
  const std::string text = renderMarkdown(transcript, DocumentKind::summary);
  EXPECT_TRUE(text.starts_with("# Summary: board meeting\\_1.wav\n")) << text;
  EXPECT_NE(text.find("_No speech was recognised._"), std::string::npos);
}

TEST(Markdown, SourcePathWithBackticksKeepsItsCodeSpan) {
  // The fence outgrows the longest run inside; a path that ends in a
  // backtick is set off from the fence by a space.
  const std::pair<const char*, const char*> cases[] = {
      {"/a/`b``.wav", "- **Source:** ```/a/`b``.wav```\n"},
      {"/a/b.wav`", "- **Source:** `` /a/b.wav` ``\n"},
  };
  // The first path holds a run of two backticks, so its fence is three long.
  for (const auto& [path, line] : cases) {
    Transcript transcript = sample();
    transcript.sourcePath = path;
    const std::string text = renderMarkdown(transcript, DocumentKind::transcript);
    EXPECT_NE(text.find(line), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace bramble
