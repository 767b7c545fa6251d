#include "store/task_outputs.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/file_path.h"

namespace bramble {
namespace {

const Uuid kId = *Uuid::parse("0F8FAD5B-D9CB-469F-A165-70867728950E");

TEST(TaskOutputNames, EveryNameTheWorkerGivesIsKnownAsTheTasksAndNothingElseIs) {
  // A removal or a sweep finds a task's outputs by these names alone: one
  // the store did not know would outlive its task.
  std::vector<std::string> given;
  for (const char* format : {"txt", "md", "docx"}) {
    given.push_back(taskDocumentFileName(kId, TaskDocument::transcript, format));
    given.push_back(taskDocumentFileName(kId, TaskDocument::summary, format));
  }
  given.push_back(taskSegmentsFileName(kId));
  std::vector<std::string> known = taskOutputFileNames(kId);
  std::ranges::sort(given);
  std::ranges::sort(known);
  EXPECT_EQ(given, known);
  EXPECT_EQ(taskDocumentFileName(kId, TaskDocument::summary, "docx"), kId.toString() + "-summary.docx");
  EXPECT_EQ(taskSegmentsFileName(kId), kId.toString() + ".segments.json");
  for (const std::string& name : given) {
    EXPECT_EQ(taskIdOfOutputFileName(name), kId) << name;
    // What an interrupted atomic write of it leaves.
    EXPECT_EQ(taskIdOfOutputFileName(path::temporaryName(name, "abc12345")), kId) << name;
  }
  for (const std::string& other : {kId.toString() + ".json", kId.toString() + ".pdf", kId.toString() + "-summary.json",
                                   kId.toString() + ".progress", kId.toString(), std::string("notes.txt")}) {
    EXPECT_EQ(taskIdOfOutputFileName(other), std::nullopt) << other;
  }
}

}  // namespace
}  // namespace bramble
