#pragma once

#include <string>
#include <string_view>

#include "transcript/transcript.h"

namespace bramble {

/// What a document holds: the whole transcript, or the summary of it.
enum class DocumentKind { transcript, summary };

/// The plain text document: the segments' text, one segment a line; without
/// segments, what `emptyNote` says.
std::string renderPlainText(const Transcript& transcript);

/// The Markdown document: a title, the source file, language, engine and
/// model (when known) and duration,
/// then each segment with its start and end time.
std::string renderMarkdown(const Transcript& transcript, DocumentKind kind);

/// "Transcript: <file name>" or "Summary: <file name>".
std::string documentTitle(const Transcript& transcript, DocumentKind kind);

/// "[<start> - <end>]" in `formatTimestamp`'s form.
std::string timeRange(const Segment& segment);

/// The engine and model that made the transcript, as its header shows them:
/// "Whisper (ggml-base.en.bin)"; empty when the engine is not known.
std::string engineAndModel(const Transcript& transcript);

/// What a document says in place of segments when it has none: its note,
/// or "No speech was recognised.".
std::string emptyNote(const Transcript& transcript);

/// A time as "MM:SS.t" (minutes, seconds, tenths), or "H:MM:SS.t" from one
/// hour on.
std::string formatTimestamp(double seconds);

/// `text` with the characters that Markdown would read as inline markup
/// escaped. Line-start markup (headings, lists) is not escaped: callers never
/// start a line with such text.
std::string escapeMarkdown(std::string_view text);

}  // namespace bramble
