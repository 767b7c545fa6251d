#pragma once

#include <string>
#include <vector>

#include "app/task/task_failure.h"

namespace bramble::app {

/// A paragraph of a Word document: plain text, optionally as a heading.
struct DocxParagraph {
  enum class Style { body, title, heading, note };
  Style style = Style::body;
  std::string text;
};

/// The bytes of a Word document (Office Open XML, a zip archive) holding
/// `paragraphs` in order. Text is XML-escaped; characters that XML 1.0 does
/// not allow are dropped. Failure: "OUTPUT_WRITE_FAILED" when the archive
/// cannot be built.
[[nodiscard]] TaskResult<std::string> buildDocx(const std::vector<DocxParagraph>& paragraphs);

/// `text` escaped for XML character data and attribute values.
std::string escapeXml(std::string_view text);

}  // namespace bramble::app
