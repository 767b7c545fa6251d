/*
 * Renders a transcript or its summary as the bytes of a txt, md or docx document. renderDocument
 * picks the renderer by format name; for docx the transcript is first laid out as styled
 * paragraphs, which buildDocx then packs.
 */
#include "app/documents/transcript_document.h"

#include <vector>

#include "app/documents/docx_writer.h"

namespace bramble::app {
namespace {

std::vector<DocxParagraph> docxParagraphs(const Transcript& transcript, DocumentKind kind) {
  using Style = DocxParagraph::Style;
  std::vector<DocxParagraph> paragraphs = {
      {Style::title, documentTitle(transcript, kind)},
      {Style::note, "Source: " + transcript.sourcePath},
      {Style::note, "Language: " + transcript.language},
      {Style::note, "Duration: " + formatTimestamp(transcript.duration)},
      {Style::heading, kind == DocumentKind::summary ? "Key segments" : "Segments"},
  };
  if (const std::string engine = engineAndModel(transcript); !engine.empty()) {
    // Position 3 puts the engine between the language and the duration; adding or moving a line
    // above shifts it.
    paragraphs.insert(paragraphs.begin() + 3, {Style::note, "Engine: " + engine});
  }
  if (transcript.segments.empty()) paragraphs.push_back({Style::body, emptyNote(transcript)});
  for (const Segment& segment : transcript.segments) {
    paragraphs.push_back({Style::body, timeRange(segment) + " " + oneLine(segment.text)});
  }
  return paragraphs;
}

}  // namespace

// Matches exact lower-case names and must list the same formats as renderDocument.
bool isSupportedFormat(std::string_view format) { return format == "txt" || format == "md" || format == "docx"; }

// The kind has no effect on txt output, and docx is the one format whose building can itself fail.
TaskResult<std::string> renderDocument(const Transcript& transcript, DocumentKind kind, std::string_view format) {
  if (format == "txt") return renderPlainText(transcript);
  if (format == "md") return renderMarkdown(transcript, kind);
  if (format == "docx") return buildDocx(docxParagraphs(transcript, kind));
  return std::unexpected(
      TaskFailure{failure_code::kUnsupportedFormat,
                  oneLine("The output format \"" + std::string(format) + "\" is not supported; use txt, md or docx.")});
}

}  // namespace bramble::app
