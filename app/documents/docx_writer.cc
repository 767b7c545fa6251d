#include "app/documents/docx_writer.h"

#include <memory>

#include <zip.h>

#include "base/utf8.h"

namespace bramble::app {
namespace {

constexpr const char* kContentTypes =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    "\n"
    R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
    R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
    R"(<Default Extension="xml" ContentType="application/xml"/>)"
    R"(<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/>)"
    R"(<Override PartName="/word/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.styles+xml"/>)"
    R"(</Types>)";

constexpr const char* kPackageRelationships =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    "\n"
    R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
    R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/>)"
    R"(</Relationships>)";

constexpr const char* kDocumentRelationships =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    "\n"
    R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
    R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target="styles.xml"/>)"
    R"(</Relationships>)";

// The styles the paragraphs name; word processors fall back to plain text
// for a style they do not find, but a document that declares them shows its
// headings as headings everywhere.
constexpr const char* kStyles =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    "\n"
    R"(<w:styles xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main">)"
    R"(<w:style w:type="paragraph" w:default="1" w:styleId="Normal"><w:name w:val="Normal"/>)"
    R"(<w:pPr><w:spacing w:after="120"/></w:pPr><w:rPr><w:sz w:val="22"/></w:rPr></w:style>)"
    R"(<w:style w:type="paragraph" w:styleId="Title"><w:name w:val="Title"/><w:basedOn w:val="Normal"/>)"
    R"(<w:next w:val="Normal"/><w:pPr><w:spacing w:after="240"/></w:pPr><w:rPr><w:b/><w:sz w:val="40"/></w:rPr></w:style>)"
    R"(<w:style w:type="paragraph" w:styleId="Heading1"><w:name w:val="heading 1"/><w:basedOn w:val="Normal"/>)"
    R"(<w:next w:val="Normal"/><w:pPr><w:keepNext/><w:spacing w:before="240" w:after="120"/><w:outlineLvl w:val="0"/></w:pPr>)"
    R"(<w:rPr><w:b/><w:sz w:val="28"/></w:rPr></w:style>)"
    R"(<w:style w:type="paragraph" w:styleId="Subtitle"><w:name w:val="Subtitle"/><w:basedOn w:val="Normal"/>)"
    R"(<w:rPr><w:i/><w:color w:val="595959"/></w:rPr></w:style>)"
    R"(</w:styles>)";

const char* styleId(DocxParagraph::Style style) {
  switch (style) {
    case DocxParagraph::Style::title:
      return "Title";
    case DocxParagraph::Style::heading:
      return "Heading1";
    case DocxParagraph::Style::note:
      return "Subtitle";
    case DocxParagraph::Style::body:
      break;
  }
  return nullptr;
}

std::string documentXml(const std::vector<DocxParagraph>& paragraphs) {
  std::string xml = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
                    "\n"
                    R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>)";
  for (const DocxParagraph& paragraph : paragraphs) {
    xml += "<w:p>";
    if (const char* style = styleId(paragraph.style)) {
      xml += R"(<w:pPr><w:pStyle w:val=")";
      xml += style;
      xml += R"("/></w:pPr>)";
    }
    // xml:space keeps leading, trailing and repeated spaces as written.
    xml += R"(<w:r><w:t xml:space="preserve">)";
    xml += escapeXml(paragraph.text);
    xml += "</w:t></w:r></w:p>";
  }
  // Letter-size page with one-inch margins: what an empty new document has.
  xml +=
      R"(<w:sectPr><w:pgSz w:w="12240" w:h="15840"/>)"
      R"(<w:pgMar w:top="1440" w:right="1440" w:bottom="1440" w:left="1440" w:header="720" w:footer="720" w:gutter="0"/>)"
      R"(</w:sectPr></w:body></w:document>)";
  return xml;
}

struct ArchiveDiscarder {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct SourceFreer {
  void operator()(zip_source_t* source) const { zip_source_free(source); }
};

TaskFailure archiveFailure(std::string_view what, zip_error_t* error) {
  std::string detail = "cannot build the Word document (" + std::string(what);
  if (error != nullptr) {
    detail += ": ";
    detail += zip_error_strerror(error);
  }
  detail += ")";
  return TaskFailure{failure_code::kOutputWriteFailed, oneLine(detail)};
}

/// Appends the code point at `text[i]` to `out` if it is well-formed UTF-8
/// and XML allows it; returns the number of bytes looked at (1 for a byte
/// that starts no well-formed sequence: it is dropped).
std::size_t appendXmlCharacter(std::string_view text, std::size_t i, std::string& out) {
  const auto decoded = utf8::decodeFirst(text.substr(i));
  if (!decoded) return 1;
  const char32_t code = decoded->codePoint;
  // XML 1.0's characters: tab, line breaks, and everything from the space on
  // but the surrogates (never decoded) and U+FFFE, U+FFFF.
  if (code == 0x9 || code == 0xA || code == 0xD || (code >= 0x20 && code != 0xFFFE && code != 0xFFFF)) {
    out.append(text.substr(i, decoded->length));
  }
  return decoded->length;
}

}  // namespace

std::string escapeXml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    switch (text[i]) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        i += appendXmlCharacter(text, i, out);
        continue;
    }
    ++i;
  }
  return out;
}

TaskResult<std::string> buildDocx(const std::vector<DocxParagraph>& paragraphs) {
  const std::string document = documentXml(paragraphs);

  zip_error_t error;
  zip_error_init(&error);
  // The archive is built in memory and written out by the caller in one
  // atomic step, so no half-built document ever lies on disk.
  std::unique_ptr<zip_source_t, SourceFreer> buffer(zip_source_buffer_create(nullptr, 0, 0, &error));
  if (!buffer) return std::unexpected(archiveFailure("buffer", &error));
  std::unique_ptr<zip_t, ArchiveDiscarder> archive(zip_open_from_source(buffer.get(), ZIP_TRUNCATE, &error));
  if (!archive) {
    const TaskFailure failure = archiveFailure("open", &error);
    zip_error_fini(&error);
    return std::unexpected(failure);
  }
  zip_error_fini(&error);
  // From here the archive owns one reference to the buffer; this keeps ours
  // so that the bytes can be read after the archive is closed.
  zip_source_keep(buffer.get());

  const struct {
    const char* name;
    std::string_view bytes;
  } parts[] = {
      {"[Content_Types].xml", kContentTypes},
      {"_rels/.rels", kPackageRelationships},
      {"word/_rels/document.xml.rels", kDocumentRelationships},
      {"word/styles.xml", kStyles},
      {"word/document.xml", document},
  };
  for (const auto& part : parts) {
    // The bytes stay alive until zip_close below, so no copy is needed.
    zip_source_t* source = zip_source_buffer(archive.get(), part.bytes.data(), part.bytes.size(), 0);
    if (source == nullptr) return std::unexpected(archiveFailure(part.name, zip_get_error(archive.get())));
    if (zip_file_add(archive.get(), part.name, source, ZIP_FL_ENC_UTF_8) < 0) {
      zip_source_free(source);
      return std::unexpected(archiveFailure(part.name, zip_get_error(archive.get())));
    }
  }
  if (zip_close(archive.get()) < 0) return std::unexpected(archiveFailure("close", zip_get_error(archive.get())));
  (void)archive.release();  // closed: nothing left to discard

  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_source_stat(buffer.get(), &stat) < 0 || (stat.valid & ZIP_STAT_SIZE) == 0) {
    return std::unexpected(archiveFailure("size", zip_source_error(buffer.get())));
  }
  if (zip_source_open(buffer.get()) < 0) return std::unexpected(archiveFailure("read", zip_source_error(buffer.get())));
  std::string bytes(stat.size, '\0');
  const zip_int64_t read = zip_source_read(buffer.get(), bytes.data(), stat.size);
  zip_source_close(buffer.get());
  if (read < 0 || static_cast<zip_uint64_t>(read) != stat.size) {
    return std::unexpected(archiveFailure("read", zip_source_error(buffer.get())));
  }
  return bytes;
}

}  // namespace bramble::app
