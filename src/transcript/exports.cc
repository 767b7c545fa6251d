/*
 * Turns a format name into a format and a transcript into the text of that format. The subtitle
 * and Markdown forms are handed to their own renderers, timed text is built here, and JSON passes
 * through unchanged.
 */
#include "transcript/exports.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/one_line.h"
#include "transcript/documents.h"
#include "transcript/subtitles.h"

namespace bramble {
namespace {

std::string lowerAscii(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    // Only A to Z are changed, so the result does not depend on the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

/// "[HH:MM:SS]": the whole second in which `seconds` falls.
std::string secondStamp(double seconds) {
  // The cast cuts the fraction off: 59.96 gives "[00:00:59]", where `formatTimestamp` would round
  // up to the minute. The cap must come before the cast, which is undefined for values that long
  // long cannot hold.
  const long long whole = std::isfinite(seconds) && seconds > 0 ? static_cast<long long>(std::min(seconds, 1e9)) : 0;
  char text[40];
  std::snprintf(text, sizeof text, "[%02lld:%02lld:%02lld]", whole / 3600, whole / 60 % 60, whole % 60);
  return text;
}

}  // namespace

std::optional<ExportFormat> parseExportFormat(std::string_view name) {
  const std::string lower = lowerAscii(name);
  if (lower == "srt") return ExportFormat::subRip;
  if (lower == "vtt") return ExportFormat::webVtt;
  if (lower == "txt") return ExportFormat::timedText;
  if (lower == "md") return ExportFormat::markdown;
  if (lower == "json") return ExportFormat::json;
  return std::nullopt;
}

std::string renderTimedText(const Transcript& transcript) {
  if (transcript.segments.empty()) return emptyNote(transcript) + "\n";
  std::string text;
  for (const Segment& segment : transcript.segments) {
    const std::string line = oneLine(segment.text);
    // Segments without text are left out here, unlike in `renderPlainText`; if all of them are
    // blank, the result is empty.
    if (line.empty()) continue;
    text += secondStamp(segment.start) + " " + line + "\n";
  }
  return text;
}

std::string renderExport(const Transcript& transcript, std::string_view storedJson, ExportFormat format) {
  switch (format) {
    case ExportFormat::subRip:
      return renderSubRip(transcript);
    case ExportFormat::webVtt:
      return renderWebVtt(transcript);
    case ExportFormat::timedText:
      return renderTimedText(transcript);
    case ExportFormat::markdown:
      return renderMarkdown(transcript, DocumentKind::transcript);
    case ExportFormat::json:
      // Copying instead of encoding again keeps members that the decoder ignores.
      return std::string(storedJson);
  }
  // Reached only by a value that is none of the enumerators.
  return {};
}

}  // namespace bramble
