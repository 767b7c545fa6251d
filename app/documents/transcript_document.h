#pragma once

#include <string>
#include <string_view>

#include "app/task/task_failure.h"
#include "app/task/transcript.h"
#include "transcript/documents.h"

namespace bramble::app {

using bramble::DocumentKind;
using bramble::escapeMarkdown;
using bramble::formatTimestamp;

/// True for the formats a document can be written in: "txt", "md", "docx".
bool isSupportedFormat(std::string_view format);

/// The bytes of the document in `format`:
/// - "txt": the segments' text, one segment a line;
/// In every format a document without segments says why in their place: its
/// note, or "No speech was recognised.".
/// - "md": a title, the source file, language, engine (when known) and
///   duration, then each segment with its start and end time;
/// - "docx": the same as "md", as a Word document.
/// Failures: "UNSUPPORTED_FORMAT" for another format, "OUTPUT_WRITE_FAILED"
/// when the Word document cannot be built.
[[nodiscard]] TaskResult<std::string> renderDocument(const Transcript& transcript, DocumentKind kind,
                                                     std::string_view format);

}  // namespace bramble::app
