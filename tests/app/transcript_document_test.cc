#include "app/documents/transcript_document.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "store/task_outputs.h"
#include "transcript/segments_file.h"

namespace bramble::app {
namespace {

Transcript sample() {
  return Transcript{
      "/recordings/board meeting_1.wav",
      "en-US",
      3725.4,
      {{0.25, 4.0, "good morning everyone", {}}, {3600.0, 3725.0, "the *budget* is [approved]", {}}},
      "",
      "",
      "",
  };
}

TEST(OutputNames, FollowTheTaskIdAndFormat) {
  EXPECT_EQ(outputFileName("AB-1", DocumentKind::transcript, "md"), "AB-1.md");
  EXPECT_EQ(outputFileName("AB-1", DocumentKind::summary, "docx"), "AB-1-summary.docx");
}

TEST(OutputNames, AreAllKnownToTheStoreThatRemovesThem) {
  // A removal or a sweep finds a task's outputs by these names alone; a name
  // the store did not know would outlive its task.
  const Uuid id = *Uuid::parse("0F8FAD5B-D9CB-469F-A165-70867728950E");
  const std::vector<std::string> known = taskOutputFileNames(id);
  for (const char* format : {"txt", "md", "docx"}) {
    for (const DocumentKind kind : {DocumentKind::transcript, DocumentKind::summary}) {
      const std::string name = outputFileName(id.toString(), kind, format);
      EXPECT_NE(std::ranges::find(known, name), known.end()) << name;
      EXPECT_EQ(taskIdOfOutputFileName(name), id) << name;
    }
  }
  const std::string segments = segmentsFileName(id.toString());
  EXPECT_NE(std::ranges::find(known, segments), known.end()) << segments;
  EXPECT_EQ(taskIdOfOutputFileName(segments), id) << segments;
}

TEST(Formats, OnlyTxtMdAndDocx) {
  for (const char* format : {"txt", "md", "docx"}) {
    EXPECT_TRUE(isSupportedFormat(format));
    EXPECT_TRUE(renderDocument(sample(), DocumentKind::transcript, format)) << format;
  }
  for (const char* format : {"pdf", "TXT", ""}) {
    EXPECT_FALSE(isSupportedFormat(format));
    auto text = renderDocument(sample(), DocumentKind::transcript, format);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().code, "UNSUPPORTED_FORMAT");
  }
}

TEST(Formats, TxtAndMdAreTheSharedDocuments) {
  EXPECT_EQ(renderDocument(sample(), DocumentKind::transcript, "txt").value_or(""), renderPlainText(sample()));
  EXPECT_EQ(renderDocument(sample(), DocumentKind::summary, "md").value_or(""),
            renderMarkdown(sample(), DocumentKind::summary));
}

}  // namespace
}  // namespace bramble::app
