// The forms a transcript is exported in, other than subtitles.
#include "transcript/exports.h"

#include <gtest/gtest.h>

namespace bramble {
namespace {

// Pins how a format name is parsed and what the timed text and JSON exports contain. Names match
// whole and in any case, so a list or a longer word gives no format.
TEST(ExportFormats, NamesInAnyCase) {
  const std::pair<const char*, std::optional<ExportFormat>> cases[] = {
      {"srt", ExportFormat::subRip},
      {"VTT", ExportFormat::webVtt},
      {"txt", ExportFormat::timedText},
      {"Md", ExportFormat::markdown},
      {"json", ExportFormat::json},
      {"docx", std::nullopt},
      {"", std::nullopt},
      {"text", std::nullopt},
      {"srt,vtt", std::nullopt},
  };
  for (const auto& [name, format] : cases) EXPECT_EQ(parseExportFormat(name), format) << name;
}

TEST(TimedText, EachSegmentAfterTheSecondItStarts) {
  Transcript transcript;
  transcript.segments = {
      {0.999, 2, "first", {}}, {59.5, 61, "a\nminute", {}}, {61, 62, "  ", {}}, {3725.9, 3730, "past the hour", {}}};
  // Start times are cut to whole seconds, not rounded: 0.999 gives 00:00:00 and 3725.9 gives
  // 01:02:05. The blank third segment gives no line.
  EXPECT_EQ(renderTimedText(transcript), "[00:00:00] first\n[00:00:59] a minute\n[01:02:05] past the hour\n");
  transcript.segments.clear();
  EXPECT_EQ(renderTimedText(transcript), "No speech was recognised.\n");
}

TEST(Exports, JsonIsTheStoredFileAsItIs) {
  Transcript transcript;
  transcript.sourcePath = "/a/talk.wav";
  transcript.segments = {{1, 2, "hello", {}}};
  // The stored text deliberately disagrees with the transcript, so only passing the bytes through
  // unchanged can succeed.
  EXPECT_EQ(renderExport(transcript, "{\"stored\":true}\n", ExportFormat::json), "{\"stored\":true}\n");
}

}  // namespace
}  // namespace bramble
