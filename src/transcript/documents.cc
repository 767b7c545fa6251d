/*
 * Renders a transcript as plain text or Markdown and supplies the small pieces of wording, titles,
 * time ranges and notes, that such documents share. Rendering builds one string from top to bottom
 * and keeps no state. Text from the transcript is first brought to one line where a line break
 * would split an entry, and for Markdown it is escaped after that, or put in a code span in the
 * case of the source path.
 */
#include "transcript/documents.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/decimal.h"
#include "base/one_line.h"

namespace bramble {
namespace {

// A path without a slash is returned whole; one that ends in a slash gives an empty name.
std::string fileNameOf(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

/// `text` as a Markdown code span, shown as written: the fence is one
/// backtick longer than the longest run of backticks inside.
std::string markdownCode(std::string_view text) {
  std::size_t longest = 0;
  std::size_t run = 0;
  for (const char c : text) {
    // Any other character ends the run, so "a``b`c" has a longest run of 2 and gets a fence of 3.
    run = c == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  const std::string fence(longest + 1, '`');
  // A backtick at either edge would merge with the fence. Markdown strips one space from both
  // sides of such a span, so the padding does not show.
  const bool pad = text.starts_with('`') || text.ends_with('`');
  return fence + (pad ? " " : "") + std::string(text) + (pad ? " " : "") + fence;
}

}  // namespace

std::string documentTitle(const Transcript& transcript, DocumentKind kind) {
  return std::string(kind == DocumentKind::summary ? "Summary: " : "Transcript: ") + fileNameOf(transcript.sourcePath);
}

std::string timeRange(const Segment& segment) {
  return "[" + formatTimestamp(segment.start) + " - " + formatTimestamp(segment.end) + "]";
}

std::string emptyNote(const Transcript& transcript) {
  return transcript.note.empty() ? "No speech was recognised." : oneLine(transcript.note);
}

std::string renderPlainText(const Transcript& transcript) {
  if (transcript.segments.empty()) return emptyNote(transcript) + "\n";
  std::string text;
  for (const Segment& segment : transcript.segments) {
    // A segment with empty text still gives a line, so lines and segments stay in step.
    text += oneLine(segment.text);
    text += '\n';
  }
  return text;
}

std::string engineAndModel(const Transcript& transcript) {
  // A model without an engine is not shown at all.
  if (transcript.engine.empty()) return {};
  return oneLine(transcript.engine + (transcript.model.empty() ? "" : " (" + transcript.model + ")"));
}

std::string renderMarkdown(const Transcript& transcript, DocumentKind kind) {
  std::string text = "# " + escapeMarkdown(documentTitle(transcript, kind)) + "\n\n";
  text += "- **Source:** " + markdownCode(transcript.sourcePath) + "\n";
  text += "- **Language:** " + escapeMarkdown(transcript.language) + "\n";
  if (const std::string engine = engineAndModel(transcript); !engine.empty()) {
    text += "- **Engine:** " + escapeMarkdown(engine) + "\n";
  }
  text += "- **Duration:** " + formatTimestamp(transcript.duration) + "\n\n";
  text += kind == DocumentKind::summary ? "## Key segments\n\n" : "## Segments\n\n";
  // Escaping keeps an underscore in the note from ending the emphasis early.
  if (transcript.segments.empty()) text += "_" + escapeMarkdown(emptyNote(transcript)) + "_\n";
  for (const Segment& segment : transcript.segments) {
    // The blank line makes every segment a paragraph of its own; the surplus one after the last is
    // trimmed below.
    text += "**" + timeRange(segment) + "** " + escapeMarkdown(oneLine(segment.text)) + "\n\n";
  }
  while (text.ends_with("\n\n")) text.pop_back();
  return text;
}

std::string formatTimestamp(double seconds) {
  // NaN, infinities and negative times all show as zero.
  if (!std::isfinite(seconds) || seconds < 0) seconds = 0;
  // Rounding to tenths comes before the split into fields, so a carry reaches the minutes: 59.96
  // becomes 600 tenths and "01:00.0", not "00:60.0". The cap keeps the value within the range of
  // long long.
  const long long tenths = roundToWhole(std::min(seconds * 10, 1e15));
  const long long hours = tenths / 36000;
  const long long minutes = tenths / 600 % 60;
  const long long wholeSeconds = tenths / 10 % 60;
  char text[48];
  // 3725.5 seconds are 37255 tenths: hour 1, minute 2, second 5, tenth 5, shown as "1:02:05.5".
  if (hours > 0) {
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld.%lld", hours, minutes, wholeSeconds, tenths % 10);
  } else {
    std::snprintf(text, sizeof text, "%02lld:%02lld.%lld", minutes, wholeSeconds, tenths % 10);
  }
  return text;
}

std::string escapeMarkdown(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // The backslash is in the set too; otherwise one already in the text would join with an added
    // one and undo the escape.
    if (std::string_view("\\`*_[]<>|~").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace bramble
