// The status command on the fake platform: the printed line, and what each
// failure to read reports.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>

#include "cli/tool_run.h"

namespace bramble {
namespace {

using testing::FakePlatformServices;
using testing::ToolRun;

// Stages one task file as raw JSON, runs the tool with --task-status and checks what it prints. A
// readable record comes back as one normalised JSON line, or as a short form with only id and
// status when it cannot be encoded again. When reading fails, the cause goes to standard error
// under TASK_READ_FAILED, with nothing on standard output and exit status 1.
const std::string kContainer = FakePlatformServices::kContainer;
// Upper case, as in the file's name, while the record's own id is in lower case; the two must
// still count as the same task.
const std::string kId = "0F8FAD5B-D9CB-469F-A165-70867728950E";
const std::string kTaskFile = kContainer + "/CLITasks/" + kId + ".json";
// Written by another program: its own id in lower case, an offset, a null,
// and keys this tool does not know.
const std::string kRecord =
    R"({"audioPath":"\/tmp\/caf\u00e9 \"x\".wav","createdAt":"2026-01-02T03:04:05Z","errorCode":"E","id":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
    R"("language":"en","outputFormat":"md","startedAt":"2026-01-02T03:04:06.250+01:00","status":"failed","summarize":false,)"
    R"("updatedAt":"2026-01-02T03:04:07Z","extra":{"nested":[1,2,3]},"workerId":null})";

TEST(StatusCommandTest, PrintsTheStoredRecordAsOneLine) {
  FakePlatformServices platform;
  platform.addFile(kTaskFile, kRecord);
  std::string lower = kId;
  // The cast to unsigned char is needed because std::tolower is undefined for negative values
  // other than EOF, which a plain char may hold.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const ToolRun run = testing::runTool(platform, {"--task-status", lower});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  ASSERT_TRUE(run.out.ends_with("}\n"));
  // The first newline found is also the last character, so the output is a single line.
  EXPECT_EQ(run.out.find('\n'), run.out.size() - 1);
  EXPECT_EQ(run.writes.size(), 1U) << "the line goes out in one write";

  // Comparing parsed values leaves key order and escaping out of it. In the expected record the id
  // is in upper case, 03:04:06.250+01:00 has become 02:04:06Z without its fraction, and the null
  // workerId and the unknown extra are gone.
  const auto printed = nlohmann::json::parse(run.out);
  const auto expected =
      nlohmann::json::parse(R"({"audioPath":"/tmp/café \"x\".wav","createdAt":"2026-01-02T03:04:05Z",)"
                            R"("errorCode":"E","id":"0F8FAD5B-D9CB-469F-A165-70867728950E",)"
                            R"("language":"en","outputFormat":"md","startedAt":"2026-01-02T02:04:06Z",)"
                            R"("status":"failed","summarize":false,"updatedAt":"2026-01-02T03:04:07Z"})");
  EXPECT_EQ(printed, expected);
  EXPECT_NE(run.out.find("café"), std::string::npos) << "non-ASCII text is written as UTF-8";
  EXPECT_FALSE(platform.lockHeld());
}

TEST(StatusCommandTest, ARecordThatCannotBeWrittenBackPrintsTheShortForm) {
  FakePlatformServices platform;
  // Read with its offset, this instant falls in the year -1, which four year
  // digits cannot write.
  platform.addFile(kTaskFile, R"({"audioPath":"/a.wav","createdAt":"0000-01-01T00:30:00+01:00","id":")" + kId +
                                  R"(","language":"en","outputFormat":"txt","status":"summarizing","summarize":true,)"
                                  R"("updatedAt":"2026-01-02T03:04:07Z"})");
  // 00:30 at an offset of one hour is 23:30 UTC on the day before, which is where the year is
  // lost. The record was still read, so the short form counts as success, with status 0 and no
  // error.
  const ToolRun run = testing::runTool(platform, {"--task-status", kId});
  EXPECT_EQ(run.out, "{\"id\":\"" + kId + "\",\"status\":\"summarizing\"}\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 0);
}

TEST(StatusCommandTest, EachFailureToReadIsAReadFailureWithItsCause) {
  struct Row {
    const char* name;
    std::function<void(FakePlatformServices&)> arrange;
    std::string message;
  };
  const Row rows[] = {
      {"no container", [](auto& p) { p.home.reset(); }, "Unable to access the App Group container."},
      {"lock file", [](auto& p) { p.failOpenLockFile = true; }, "Unable to open the CLI task store lock file."},
      {"lock", [](auto& p) { p.failLockExclusive = true; }, "Unable to acquire the CLI task store lock."},
      {"tasks directory",
       [](auto& p) { p.createDirectoryFailures[kContainer + "/CLITasks"] = testing::fakeError(EACCES, "mkdir"); },
       "fake failure of mkdir: Permission denied"},
      {"read",
       [](auto& p) {
         // The file must exist too, or the tool would meet a missing task instead of a failing
         // read.
         p.addFile(kTaskFile, kRecord);
         p.readFailures[kTaskFile] = testing::fakeError(EIO, "read");
       },
       "fake failure of read: Input/output error"},
      {"not a record", [](auto& p) { p.addFile(kTaskFile, "[]"); },
       "The task file is not a valid task record: not a JSON object."},
  };
  for (const Row& row : rows) {
    // A new platform for each row keeps one row's staged failure out of the next.
    FakePlatformServices platform;
    row.arrange(platform);
    const ToolRun run = testing::runTool(platform, {"--task-status", kId});
    EXPECT_EQ(run.err, "Error: TASK_READ_FAILED\n" + row.message + "\n") << row.name;
    EXPECT_EQ(run.out, "") << row.name;
    EXPECT_EQ(run.status, 1) << row.name;
    // Several rows fail after something has been opened, so each way out has to close it.
    EXPECT_TRUE(platform.openDescriptors.empty()) << row.name;
  }
}

}  // namespace
}  // namespace bramble
