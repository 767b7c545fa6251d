/*
 * Runs the tool's status query as a child process and checks what a caller sees of it: the exit
 * status, the record on standard output, the error on standard error. Each test first sets the
 * scene on disk, with a task file, a misplaced file or a held lock, and only then starts the
 * query. The fixture's helpers build the paths, and the tests of bad content share one check for a
 * failed read.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <thread>

#include "e2e/e2e_fixture.h"

namespace bramble {
namespace {

using testing::RunResult;
using testing::ToolTest;

const std::string kId = "0F8FAD5B-D9CB-469F-A165-70867728950E";
// The literals are raw, so the backslashes are JSON escapes that reach the file as written. Tests
// below search this text for "caf" and for the lower-case id; without a match, replace() would
// throw.
const std::string kRecord =
    R"({"audioPath":"\/tmp\/caf\u00e9 \"x\".wav","createdAt":"2026-01-02T03:04:05Z","errorCode":"E","id":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
    R"("language":"en","outputFormat":"md","startedAt":"2026-01-02T03:04:06.250+01:00","status":"failed","summarize":false,)"
    R"("updatedAt":"2026-01-02T03:04:07Z","extra":{"nested":[1,2,3]},"workerId":null})";

class StatusTest : public ToolTest {
 protected:
  std::string taskFile(const std::string& id = kId) const { return tasksDirectory() + "/" + id + ".json"; }
  void store(const std::string& bytes, const std::string& id = kId) const { testing::writeFile(taskFile(id), bytes); }
  RunResult status(const std::string& id = kId) const { return tool({"--task-status", id}); }

  // Pins the exit status, the empty output and the error code but leaves the message free, so that
  // unlike causes can share it. It uses EXPECT, so a loop over cases goes on after a failure.
  void expectReadFailure(const RunResult& result, const std::string& what) const {
    EXPECT_EQ(result.status, 1) << what;
    EXPECT_TRUE(result.out.empty()) << what;
    EXPECT_TRUE(result.err.starts_with("Error: TASK_READ_FAILED\n")) << what << ": " << result.err.substr(0, 200);
    EXPECT_TRUE(result.err.ends_with("\n"));
  }
};

TEST_F(StatusTest, StatusOfAnEmptyContainerLeavesTheLockFileAndTasksDirectory) {
  EXPECT_EQ(status().status, 1);
  EXPECT_TRUE(std::filesystem::is_directory(tasksDirectory()));
  const auto lock = container() + "/bramble-cli-task-store.lock";
  // Stops the test here if the file is missing, because file_size() below would throw.
  ASSERT_TRUE(std::filesystem::is_regular_file(lock));
  EXPECT_EQ(std::filesystem::file_size(lock), 0u);
  // The mask drops the set-id and sticky bits; what remains must be exactly 0600.
  EXPECT_EQ(std::filesystem::status(lock).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(StatusTest, ContainerAndLockFailuresNameTheirCause) {
  auto noHome = options();
  // HOME is taken out of both lists, so the outcome does not depend on which is applied last.
  noHome.unset.push_back("HOME");
  noHome.set.erase("HOME");
  const RunResult unset = tool({"--task-status", kId}, noHome);
  EXPECT_EQ(unset.err, "Error: TASK_READ_FAILED\nUnable to access the App Group container.\n");
  EXPECT_EQ(unset.status, 1);

  auto relativeHome = options();
  relativeHome.set["HOME"] = "relative/home";
  EXPECT_EQ(tool({"--task-status", kId}, relativeHome).err,
            "Error: TASK_READ_FAILED\nUnable to access the App Group container.\n");

  // A file where the container should be: the lock file cannot be opened.
  testing::writeFile(container(), "not a directory");
  EXPECT_EQ(status().err, "Error: TASK_READ_FAILED\nUnable to open the CLI task store lock file.\n");

  // HOME below a regular file: nothing there can be examined, let alone made,
  // and the lock file is what cannot be opened.
  testing::writeFile(home.path() + "/plain-file", "");
  auto homeBelowAFile = options();
  homeBelowAFile.set["HOME"] = home.path() + "/plain-file/home";
  const RunResult belowAFile = tool({"--task-status", kId}, homeBelowAFile);
  EXPECT_EQ(belowAFile.err, "Error: TASK_READ_FAILED\nUnable to open the CLI task store lock file.\n");
  EXPECT_EQ(belowAFile.status, 1);
}

TEST_F(StatusTest, ARecordUnderAnotherTasksNameIsPrintedAsStored) {
  // The file is named for kId; the record inside is another task's.
  const std::string otherId = "1B4E28BA-2FA1-41D2-883F-0016D3CCA427";
  std::string record = kRecord;
  // Both identifiers are 36 characters long, so nothing but the id changes in the record.
  record.replace(record.find("0f8fad5b-d9cb-469f-a165-70867728950e"), 36, otherId);
  store(record);
  const RunResult result = status();
  // parse() throws on text that is not JSON, so a failed query must end the test first.
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(result.err.empty()) << result.err;
  EXPECT_EQ(nlohmann::json::parse(result.out).at("id"), otherId);
}

TEST_F(StatusTest, AFileInPlaceOfTheTasksDirectoryIsReportedWithItsPath) {
  testing::writeFile(tasksDirectory(), "");
  const RunResult result = status();
  expectReadFailure(result, "file in place of CLITasks");
  EXPECT_NE(result.err.find(tasksDirectory()), std::string::npos) << result.err;
}

TEST_F(StatusTest, HostileTaskFilesAreReadFailuresNeverCrashes) {
  // A decoder that recursed once per bracket could exhaust its stack on a million of them, and a
  // death by signal is not exit status 1. In the UTF-8 case, C3 needs a continuation byte from 80
  // to BF but gets 28, and FF occurs in no valid text.
  const std::pair<std::string, std::string> cases[] = {
      {"empty file", ""},
      {"deeply nested arrays", std::string(1'000'000, '[')},
      {"deeply nested under an unknown key", "{\"x\":" + std::string(1'000'000, '{')},
      {"invalid UTF-8", std::string(kRecord).replace(kRecord.find("caf"), 3, "\xC3\x28\xFF")},
      {"record followed by garbage", kRecord + "x"},
      {"JSON array", "[]"},
  };
  for (const auto& [what, bytes] : cases) {
    store(bytes);
    expectReadFailure(status(), what);
  }

  std::string garbage(30 * 1024 * 1024, '\0');
  std::uint32_t x = 12345;
  // Unsigned arithmetic wraps at 32 bits and the seed is fixed, so every run stores the same
  // bytes. The first step gives 3554416254, whose top byte is 211.
  for (char& c : garbage) c = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
  store(garbage);
  expectReadFailure(status(), "30 MB of garbage");
}

TEST_F(StatusTest, ParsingSuiteFilesAreReadFailures) {
  // The decoder meets the whole suite in-process; these rows only prove that
  // each kind of rejection reaches the command line as a read failure.
  const std::filesystem::path suite = std::filesystem::path(BRAMBLE_TEST_DATA_DIR) / "json-test-suite/test_parsing";
  for (const char* name : {
           "n_structure_100000_opening_arrays.json",   // invalid JSON, deep
           "n_string_invalid_utf8_after_escape.json",  // invalid JSON, bad bytes
           "y_object_duplicated_key.json",             // valid JSON, not a record
           "i_number_huge_exp.json",                   // a number no double holds
       }) {
    store(testing::readFile(suite / name));
    expectReadFailure(status(), name);
  }
}

TEST_F(StatusTest, WaitsWhileAnotherProcessHoldsTheLock) {
  store(kRecord);
  std::filesystem::create_directories(container());
  const std::string lockPath = container() + "/bramble-cli-task-store.lock";
  // The lock file is created here because no query has run yet. O_CLOEXEC keeps the child from
  // inheriting this descriptor and, with it, the lock.
  const int holder = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(flock(holder, LOCK_EX), 0);

  testing::ChildProcess child({BRAMBLE_CLI_BINARY, "--task-status", kId}, options());
  // Gives a query that ignored the lock time to end. A child that is slow to start still counts as
  // running.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(child.running()) << "the status query must wait for the lock";

  // Must come before wait(): the child needs this lock to finish, so waiting first would block
  // both processes.
  flock(holder, LOCK_UN);
  close(holder);
  const RunResult result = child.wait();
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(result.out.starts_with("{"));
}

}  // namespace
}  // namespace bramble
