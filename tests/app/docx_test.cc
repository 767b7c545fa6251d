/*
 * Checks what buildDocx returns at three depths: as a zip archive, as the XML text inside it, and
 * as a file that outside programs open. readArchive unpacks the bytes in memory for the first two;
 * the DocxOnDisk fixture writes them to a temporary directory for unzip and a Python library, and
 * those tests are skipped where the program or library is not found. One test starts from a
 * Transcript and goes through renderDocument, to check the header lines and their order.
 */
#include "app/documents/docx_writer.h"
#include "app/documents/transcript_document.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <algorithm>
#include <map>
#include <memory>

#include "app_test_support.h"
#include "support/process_runner.h"

namespace bramble::app {
namespace {

using Style = DocxParagraph::Style;

/// Every entry of a zip archive held in memory, read back with the zip
/// library's own checks (ZIP_CHECKCONS).
std::map<std::string, std::string> readArchive(const std::string& bytes) {
  std::map<std::string, std::string> entries;
  zip_error_t error;
  zip_error_init(&error);
  // The 0 leaves ownership of the buffer with the caller: libzip reads from `bytes` in place, so
  // it must outlive the archive.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  EXPECT_NE(source, nullptr);
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
  EXPECT_NE(archive, nullptr) << zip_error_strerror(&error);
  if (archive == nullptr) {
    // A failed open leaves the source with the caller, who must free it. After a successful open
    // the archive owns it and zip_close releases it.
    zip_source_free(source);
    // An empty map makes the callers' at() throw, which ends the test as a failure.
    return entries;
  }
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    zip_stat_t stat;
    zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &stat);
    // The size is the uncompressed one, so a single read of that length must return the whole
    // entry.
    std::string content(stat.size, '\0');
    zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
    EXPECT_EQ(zip_fread(file, content.data(), stat.size), static_cast<zip_int64_t>(stat.size));
    zip_fclose(file);
    entries[stat.name] = content;
  }
  zip_close(archive);
  return entries;
}

TEST(Docx, HoldsThePackagePartsAndOneParagraphEach) {
  auto bytes = buildDocx({{Style::title, "Transcript"}, {Style::body, "first line"}, {Style::body, "second"}});
  ASSERT_TRUE(bytes) << bytes.error().detail;
  const auto entries = readArchive(*bytes);
  for (const char* part : {"[Content_Types].xml", "_rels/.rels", "word/document.xml"}) {
    EXPECT_TRUE(entries.contains(part)) << part;
  }
  const std::string& document = entries.at("word/document.xml");
  EXPECT_NE(entries.at("[Content_Types].xml").find("/word/document.xml"), std::string::npos);
  // The relationship's target is relative to the package root and has no leading slash, while the
  // content types list names the same part with one.
  EXPECT_NE(entries.at("_rels/.rels").find(R"(Target="word/document.xml")"), std::string::npos);
  std::size_t paragraphs = 0;
  // The closing bracket in the search text keeps "<w:pPr>" and "<w:pStyle" from being counted as
  // paragraphs.
  for (std::size_t at = document.find("<w:p>"); at != std::string::npos; at = document.find("<w:p>", at + 1)) {
    ++paragraphs;
  }
  EXPECT_EQ(paragraphs, 3U);
  EXPECT_NE(document.find(R"(<w:pStyle w:val="Title"/>)"), std::string::npos);
  EXPECT_LT(document.find("first line"), document.find("second"));
}

TEST(Docx, EscapesMarkupAndDropsCharactersXmlForbids) {
  auto bytes = buildDocx({{Style::body, std::string("a<b & \"c\" 'd'> \x01tab\there caf\xC3\xA9 \xFF")}});
  ASSERT_TRUE(bytes);
  const std::string document = readArchive(*bytes).at("word/document.xml");
  // The control character is gone while the tab and the two-byte é stay. The final "<" opens the
  // tag after the text, which shows that the invalid byte 0xFF was dropped with nothing put in its
  // place.
  EXPECT_NE(document.find("a&lt;b &amp; &quot;c&quot; &apos;d&apos;&gt; tab\there caf\xC3\xA9 <"), std::string::npos)
      << document;
}

// Each bad sequence vanishes whole, so the letters around it close up to "xyz". The bytes ED A0 80
// would decode to U+D800, which XML does not allow as a character.
TEST(Docx, EscapeXmlRejectsOverlongAndSurrogateEncodings) {
  // "\xC0\xBC" is an overlong '<'; "\xED\xA0\x80" a UTF-16 surrogate.
  EXPECT_EQ(escapeXml("x\xC0\xBCy\xED\xA0\x80z"), "xyz");
  EXPECT_EQ(escapeXml("\xF0\x9F\x8E\xB5"), "\xF0\x9F\x8E\xB5");  // a 4-byte character is kept
}

TEST(Docx, TheTranscriptHeaderHasEachLineOnceAsMarkdownHasIt) {
  Transcript transcript;
  transcript.sourcePath = "/audio/talk.wav";
  transcript.language = "en-US";
  transcript.duration = 5;
  transcript.engine = "Whisper";
  transcript.model = "ggml-base.en.bin";
  transcript.segments = {{0, 5, "hello", {}}};
  auto bytes = renderDocument(transcript, DocumentKind::transcript, "docx");
  ASSERT_TRUE(bytes) << bytes.error().detail;
  const std::string document = readArchive(*bytes).at("word/document.xml");
  std::vector<std::size_t> at;
  // Listed in the order they must appear. The positions are collected here and tested for that
  // order after the loop.
  for (const char* line : {"Source: /audio/talk.wav", "Language: en-US", "Engine: Whisper (ggml-base.en.bin)",
                           "Duration: 00:05.0", "[00:00.0 - 00:05.0] hello"}) {
    at.push_back(document.find(line));
    EXPECT_NE(at.back(), std::string::npos) << line;
  }
  EXPECT_TRUE(std::ranges::is_sorted(at)) << document;
  // The first and last match being the same means the line occurs once; the loop above has already
  // shown that it occurs at all.
  EXPECT_EQ(document.find("Engine: "), document.rfind("Engine: ")) << document;
}

// Holds the directory for the written document, so the file is there while the outside program
// reads it.
class DocxOnDisk : public ::testing::Test {
 protected:
  std::string write(const std::vector<DocxParagraph>& paragraphs) {
    auto bytes = buildDocx(paragraphs);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns a string. A failed build is recorded and an empty file written.
    EXPECT_TRUE(bytes);
    const std::string file = directory.path() + "/out.docx";
    bramble::testing::writeFile(file, bytes ? *bytes : "");
    return file;
  }
  bramble::testing::TemporaryDirectory directory;
};

TEST_F(DocxOnDisk, PassesTheArchiveIntegrityTest) {
  const auto unzip = testing::findOnPath("unzip");
  if (!unzip) GTEST_SKIP() << "unzip is not installed";
  const std::string file = write({{Style::body, "hello"}});
  // With -t unzip unpacks each entry and compares its checksum without writing files; a mismatch
  // gives a non-zero exit status.
  const auto result = bramble::testing::run({*unzip, "-tq", file});
  EXPECT_EQ(result.status, 0) << result.out << result.err;
}

TEST_F(DocxOnDisk, OpensInAWordProcessingLibrary) {
  const std::string file = write({{Style::title, "Transcript: a&b.wav"},
                                  {Style::heading, "Segments"},
                                  {Style::body, "[00:00.2 - 00:06.6] he was not an ill disposed young man"}});
  // The library may belong to another of the interpreters on PATH than the
  // first (the distribution's rather than a user's own).
  std::optional<std::string> python;
  for (const std::string& candidate : testing::findAllOnPath("python3")) {
    // Importing the module is the probe: the interpreter exits with 0 only if it can load it.
    if (bramble::testing::run({candidate, "-c", "import docx"}).status == 0) {
      python = candidate;
      break;
    }
  }
  if (!python) GTEST_SKIP() << "python3-docx is not installed";
  // The arguments go to the interpreter as a list, and what follows the script text arrives as
  // sys.argv[1].
  const auto result = bramble::testing::run({*python, "-c",
                                             "import sys, docx\n"
                                             "d = docx.Document(sys.argv[1])\n"
                                             "for p in d.paragraphs: print(p.style.name + '|' + p.text)\n",
                                             file});
  ASSERT_EQ(result.status, 0) << result.err;
  // One "style|text" line for each paragraph, in document order. The "&" comes back plain, so the
  // escaping in the XML is undone by a real reader.
  EXPECT_EQ(result.out,
            "Title|Transcript: a&b.wav\n"
            "Heading 1|Segments\n"
            "Normal|[00:00.2 - 00:06.6] he was not an ill disposed young man\n");
}

}  // namespace
}  // namespace bramble::app
