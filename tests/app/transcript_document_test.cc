/*
 * Checks which output formats the document renderer accepts, and that a refused one gives an error
 * with a code instead of text.
 */
#include "app/documents/transcript_document.h"

#include <gtest/gtest.h>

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
      "",
  };
}

TEST(Formats, OnlyTxtMdAndDocx) {
  for (const char* format : {"txt", "md", "docx"}) {
    EXPECT_TRUE(isSupportedFormat(format));
    EXPECT_TRUE(renderDocument(sample(), DocumentKind::transcript, format)) << format;
  }
  // "TXT" is refused although "txt" is accepted: the names are compared with regard to case, by
  // both functions alike.
  for (const char* format : {"pdf", "TXT", ""}) {
    EXPECT_FALSE(isSupportedFormat(format));
    auto text = renderDocument(sample(), DocumentKind::transcript, format);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().code, "UNSUPPORTED_FORMAT");
  }
}

}  // namespace
}  // namespace bramble::app
