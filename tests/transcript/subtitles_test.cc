// Subtitles cut from a transcript: where lines break, when cues show, and
// what parsers written by others read in the files.
#include "transcript/subtitles.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "support/process_runner.h"

namespace bramble {
namespace {

// Follows transcripts through subtitleCues and on into SubRip and WebVTT text. One table of cases
// serves twice: first its expected cues are compared directly, then the same segments are rendered
// to files and read back by independent Python parsers. Cue times are whole milliseconds, while
// segment times are seconds. The remaining tests fix the limits on times and the exact bytes of
// each format.
Transcript withSegments(std::vector<Segment> segments) {
  Transcript transcript;
  transcript.sourcePath = "/audio/talk.wav";
  transcript.language = "en-US";
  transcript.segments = std::move(segments);
  return transcript;
}

// Repeats whole strings, not bytes: 42 copies of a two-byte letter make 84 bytes but 42 code
// points, which is what the line limit counts.
std::string repeat(std::string_view text, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += text;
  return out;
}

// One row of the table; what is printed when the row fails. Rows used only for the parser test may
// leave cues empty, since that test computes its expected cues itself.
struct CueCase {
  const char* what;
  std::vector<Segment> segments;
  std::vector<SubtitleCue> cues;
};

// 42 letters: exactly one line.
const std::string k42 = "It was the best of times and the worst too";
// Two lines of 42 with the space between them: exactly one cue.
const std::string k85 = k42 + " " + k42;

// Some expected values need working out. The 43-character text breaks into 18 and 24 characters;
// breaking one word later would give 24 and 18, so on a tie the shorter line goes on top. The
// split at 8600 ms is 9000 × 86/90: the 85 and 3 characters of the two cues each count one more.
// The blink segment rounds to 7000 at both ends, and the next also starts at 7000, so it falls
// back to one second and overlaps its neighbour.
std::vector<CueCase> cueCases() {
  return {
      {"a short segment is one cue of one line", {{1.25, 2.5, "hello there", {}}}, {{1250, 2500, {"hello there"}}}},
      {"a cue past the first hour",
       {{3725.25, 3727.5, "the budget is approved", {}}},
       {{3'725'250, 3'727'500, {"the budget is approved"}}}},
      {"42 characters fit one line", {{0, 4, k42, {}}}, {{0, 4000, {k42}}}},
      {"43 characters take two lines, as even as the words allow",
       {{0, 4, k42 + "s", {}}},
       {{0, 4000, {"It was the best of", "times and the worst toos"}}}},
      {"two full lines are still one cue", {{0, 8, k85, {}}}, {{0, 8000, {k42, k42}}}},
      {"one word more makes a second cue, timed by its share of the text",
       {{0, 9, k85 + " now", {}}},
       {{0, 8600, {k42, k42}}, {8600, 9000, {"now"}}}},
      {"code points count, not bytes: 42 accented letters are one line",
       {{0, 1, repeat("é", 42), {}}},
       {{0, 1000, {repeat("é", 42)}}}},
      {"a word longer than a line is cut between code points",
       {{0, 1, repeat("ü", 50), {}}},
       {{0, 1000, {repeat("ü", 42), repeat("ü", 8)}}}},
      {"UTF-8 text beyond Latin passes through whole",
       {{2, 3, "東京で会いましょう — до встречи 🙂", {}}},
       {{2000, 3000, {"東京で会いましょう — до встречи 🙂"}}}},
      {"a zero-length segment shows until the next starts",
       {{10, 10, "hello", {}}, {10.4, 12, "world", {}}},
       {{10'000, 10'400, {"hello"}}, {10'400, 12'000, {"world"}}}},
      {"a zero-length last segment shows for a second", {{20, 20, "goodbye", {}}}, {{20'000, 21'000, {"goodbye"}}}},
      {"a reversed segment counts as zero-length", {{5, 4, "odd", {}}}, {{5000, 6000, {"odd"}}}},
      {"a segment under half a millisecond still gets a length",
       {{7, 7.0004, "blink", {}}, {7.0004, 8, "next", {}}},
       {{7000, 8000, {"blink"}}, {7000, 8000, {"next"}}}},
      {"segments without text give no cue and leave no gap in the numbers",
       {{0, 1, "one", {}}, {1, 2, " \n ", {}}, {2, 3, "three", {}}},
       {{0, 1000, {"one"}}, {2000, 3000, {"three"}}}},
      {"line breaks and runs of blanks in the text fold into single spaces",
       {{0, 1, "one\ntwo  \t three", {}}},
       {{0, 1000, {"one two three"}}}},
      {"word times decide where a split cue starts and ends",
       {{0, 30, k85 + " now",
         [] {
           // Words last 1 second and start 1.25 apart. The twentieth runs from 23.75 to 24.75 and
           // ends the first cue; the twenty-first starts the second at 25. Splitting by share of
           // the text would instead cut near 28.7 seconds, so the two methods cannot be confused.
           std::vector<TimedWord> words;
           double at = 0;
           for (const char* word :
                {"It",  "was", "the",  "best", "of",    "times", "and", "the",   "worst", "too", "It",
                 "was", "the", "best", "of",   "times", "and",   "the", "worst", "too",   "now"}) {
             words.push_back({at, at + 1, word});
             at += 1.25;
           }
           return words;
         }()}},
       {{0, 24'750, {k42, k42}}, {25'000, 26'000, {"now"}}}},
      {"word times that do not match the text are not used",
       {{0, 4, "one two", {{0, 1, "uno"}, {1, 2, "dos"}}}},
       {{0, 4000, {"one two"}}}},
  };
}

TEST(SubtitleCues, EdgeCases) {
  for (const CueCase& row : cueCases()) {
    EXPECT_EQ(subtitleCues(withSegments(row.segments)), row.cues) << row.what;
  }
}

TEST(SubtitleCues, NoCueEndsBeforeItStartsOrGoesPastTheLastWritableTime) {
  // The limit 359'999'999 ms is 99:59:59.999, the last time with two-digit hours. 400'000 seconds
  // is about 111 hours, and 1e308 overflows a double once multiplied by 1000, so the limit must
  // apply before any conversion to an integer. Start and end cannot both be clamped to the same
  // limit, since a cue must keep some length.
  const std::vector<Segment> segments = {
      {-4, -1, "before the start", {}}, {400'000, 400'002, "past ninety-nine hours", {}}, {1e308, 1e308, "far", {}}};
  for (const SubtitleCue& cue : subtitleCues(withSegments(segments))) {
    EXPECT_LT(cue.startMs, cue.endMs);
    EXPECT_GE(cue.startMs, 0);
    EXPECT_LE(cue.endMs, 359'999'999);
  }
}

TEST(SubRip, NumberedCuesWithCommaMilliseconds) {
  const Transcript transcript =
      withSegments({{3725.25, 3727.5, "the budget --> approved", {}}, {3728, 3730, k42 + "s", {}}});
  // An arrow inside the text could be taken for a timing line, so it loses a dash. SubRip has no
  // header, which is why no cues give an empty string.
  EXPECT_EQ(renderSubRip(transcript),
            "1\n01:02:05,250 --> 01:02:07,500\nthe budget -> approved\n\n"
            "2\n01:02:08,000 --> 01:02:10,000\nIt was the best of\ntimes and the worst toos\n\n");
  EXPECT_EQ(renderSubRip(withSegments({})), "");
}

TEST(WebVtt, HeaderThenCuesWithCharacterReferences) {
  const Transcript transcript = withSegments({{0.5, 1.001, "fish & <chips> --> now", {}}});
  // WebVTT escapes the arrow instead of shortening it, so the text survives intact. The header
  // remains even without cues.
  EXPECT_EQ(renderWebVtt(transcript),
            "WEBVTT\n\n"
            "1\n00:00:00.500 --> 00:00:01.001\nfish &amp; &lt;chips&gt; --&gt; now\n\n");
  EXPECT_EQ(renderWebVtt(withSegments({})), "WEBVTT\n\n");
}

// The same cues, read back by the Debian packages python3-srt and
// python3-webvtt (installed by scripts/bootstrap).
TEST(SubtitleFiles, ParsersWrittenByOthersReadTheCuesWeMeant) {
  bramble::testing::TemporaryDirectory directory;
  std::vector<std::string> argv = {"/usr/bin/python3", BRAMBLE_SOURCE_DIR "/tests/transcript/read_subtitles.py"};
  std::vector<CueCase> rows = cueCases();
  // Added here only, to send markup and an arrow through both parsers.
  rows.push_back({"text that looks like markup or timing", {{1, 2, "fish & <chips> --> now", {}}}, {}});
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Transcript transcript = withSegments(rows[i].segments);
    const std::pair<std::string, std::string> files[] = {{".srt", renderSubRip(transcript)},
                                                         {".vtt", renderWebVtt(transcript)}};
    for (const auto& [extension, bytes] : files) {
      // The row index plus extension names the file and is also the key under which its cues are
      // looked up later.
      const std::string file = directory.file(std::to_string(i) + extension);
      bramble::testing::writeFile(file, bytes);
      argv.push_back(file);
    }
  }
  // All files go to a single run, so Python starts once.
  const auto result = bramble::testing::run(argv);
  // Must stop the test here, because the output of a failed run need not be JSON.
  ASSERT_EQ(result.status, 0) << result.err << "\n(scripts/bootstrap installs python3-srt and python3-webvtt)";
  const auto read = nlohmann::json::parse(result.out);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::vector<SubtitleCue> cues = subtitleCues(withSegments(rows[i].segments));
    for (const char* extension : {".srt", ".vtt"}) {
      const std::string name = std::to_string(i) + extension;
      const auto& found = read.at(name);
      ASSERT_EQ(found.size(), cues.size()) << rows[i].what << " " << name;
      for (std::size_t c = 0; c < cues.size(); ++c) {
        // Front and back cover the whole text because a cue has at most two lines; the size check
        // keeps a single line from being added twice.
        std::string text = cues[c].lines.front();
        if (cues[c].lines.size() > 1) text += "\n" + cues[c].lines.back();
        if (std::string_view(extension) == ".srt") {
          // Applies the SubRip arrow change to the expected text. Searching again from the start
          // matters: removing one dash from a longer run of dashes can leave another arrow.
          for (auto at = text.find("-->"); at != std::string::npos; at = text.find("-->")) text.erase(at, 1);
        }
        // Each cue read back is number, start, end and text, in that order. Numbers in the file
        // count from 1, while c counts from 0.
        EXPECT_EQ(found[c][0], c + 1) << rows[i].what << " " << name;
        EXPECT_EQ(found[c][1], cues[c].startMs) << rows[i].what << " " << name;
        EXPECT_EQ(found[c][2], cues[c].endMs) << rows[i].what << " " << name;
        EXPECT_EQ(found[c][3], text) << rows[i].what << " " << name;
      }
    }
  }
}

}  // namespace
}  // namespace bramble
