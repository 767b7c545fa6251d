// The commands that take one or more task identifiers: each identifier gets
// its line, the exit status is the worst one, and an argument they do not
// use is a usage error before anything is done.
#include <gtest/gtest.h>

#include "cli/tool_run.h"
#include "support/task_records.h"

namespace bramble {
namespace {

using namespace std::chrono_literals;
using testing::FakePlatformServices;
using testing::nthId;
using testing::statusLineOf;
using testing::storeRecord;
using testing::taskRecord;
using testing::ToolRun;

// Runs the commands that take task ids against five stored tasks, one in each of five states, and
// checks what is written, in which order and with which exit status. The tests cover several ids
// in one run, ids shortened to their start, the files that go with a removed task, and arguments
// that are refused. A fresh platform from prepare() serves each command line of the tables, as
// cancelling and removing change the records. Where a command is refused, the files must be the
// same before and after.
const std::string kBundle = "/Applications/Bramble.app";
const std::string kIdentifier = "com.bramble.Bramble";
const std::string kOutputs = std::string(FakePlatformServices::kContainer) + "/CLITranscriptions";

/// Tasks 1 to 5: queued, running, succeeded (with outputs), failed,
/// cancelled; no task 9. A bundle whose worker runs.
void prepare(FakePlatformServices& platform) {
  platform.addFile(kBundle + "/Contents/MacOS/Bramble", "");
  platform.addBundle(kBundle, kIdentifier);
  platform.runningInstances = {platform.ourWorker(kBundle, 41)};
  const CLIAsyncTaskStatus states[] = {CLIAsyncTaskStatus::queued, CLIAsyncTaskStatus::running,
                                       CLIAsyncTaskStatus::succeeded, CLIAsyncTaskStatus::failed,
                                       CLIAsyncTaskStatus::cancelled};
  // The task number is used three times: for the id, for the place in states (n - 1), and as the
  // last argument of the record. The tests rely on the pairing, for example that task 2 is the
  // running one.
  for (int n = 1; n <= 5; ++n) {
    CLITaskSnapshot record = taskRecord(nthId(n), states[n - 1], n);
    if (record.status == CLIAsyncTaskStatus::succeeded) {
      record.transcriptPath = kOutputs + "/" + nthId(n) + ".txt";
      platform.addFile(*record.transcriptPath, "text");
      // Valid JSON but no transcript. This is enough for the tests of removal, and the export
      // further down is expected to fail on it.
      platform.addFile(kOutputs + "/" + nthId(n) + ".segments.json", "{}");
    }
    storeRecord(platform, record);
  }
}

// Reads the record as it is now, so call it after the run. The task must still be there, as at()
// throws for one that was removed, and its record must decode, since the result is dereferenced
// directly.
CLITaskSnapshot stored(FakePlatformServices& platform, int n) {
  return *decodeTaskRecord(platform.files.at(testing::taskFileOf(nthId(n))));
}

TEST(ManyIdsTest, EachIdGetsItsLineInTheOrderGivenAndTheWorstStatusWins) {
  struct Row {
    const char* what;
    std::vector<std::string> arguments;
    /// Each write; "<n>" stands for the n-th task's id, "<line n>" for its
    /// stored record's status line as it is after the run.
    std::vector<std::string> writes;
    // The worst of the single results: one failed id makes it 1 even when others succeed.
    int status;
  };
  // With several ids an error line is led by the id it belongs to; with a single id it is not.
  // Repeated ids count once, in their first place. In the timeout row task 2 uses up the 2
  // seconds, after which task 3 is still printed because it has ended, and task 1 is reported as
  // timed out without a further wait.
  const Row rows[] = {
      {"cancel several", {"--cancel-task", nthId(1), nthId(2)}, {"out: <line 1>", "out: <line 2>"}, 0},
      {"cancel, one ended and one missing",
       {"--cancel-task", nthId(3), nthId(1), nthId(9)},
       {"err: Error: TASK_ALREADY_FINISHED\n", "err: <3>: The task has already ended with the status succeeded.\n",
        "out: <line 1>", "err: Error: TASK_NOT_FOUND\n", "err: <9>: No task exists for the provided task id.\n"},
       1},
      {"remove, one still running",
       {"--remove-task", nthId(4), nthId(2), nthId(5)},
       {"out: REMOVED=<4>\n", "err: Error: TASK_NOT_FINISHED\n",
        "err: <2>: The task is still running; cancel it or wait for it to end first.\n", "out: REMOVED=<5>\n"},
       1},
      {"a task named twice is cancelled once, in its first place",
       {"--cancel-task", nthId(2), nthId(1), nthId(2)},
       {"out: <line 2>", "out: <line 1>"},
       0},
      {"a task named twice is removed once", {"--remove-task", nthId(4), nthId(4)}, {"out: REMOVED=<4>\n"}, 0},
      {"a task waited for twice is printed once",
       {"--wait-task", nthId(3), nthId(3), "--app-bundle", kBundle},
       {"out: <line 3>"},
       0},
      {"one id stays as it always was",
       {"--remove-task", nthId(2)},
       {"err: Error: TASK_NOT_FINISHED\n", "err: The task is still running; cancel it or wait for it to end first.\n"},
       1},
      {"wait for ended tasks, each record in the order given",
       {"--wait-task", nthId(5), nthId(3), nthId(4), "--app-bundle", kBundle},
       {"out: <line 5>", "err: Error: TASK_CANCELLED\n", "err: <5>: The task was cancelled.\n", "out: <line 3>",
        "out: <line 4>", "err: Error: TASK_FAILED\n", "err: <4>: AUDIO_MISSING: The audio file is gone.\n"},
       1},
      {"the timeout counts for the whole run; a task left is looked at once",
       {"--wait-task", nthId(2), nthId(3), nthId(1), "--timeout", "2", "--app-bundle", kBundle},
       {"err: Error: WAIT_TIMED_OUT\n", "err: <2>: The task is still running after 2 seconds.\n", "out: <line 3>",
        "err: Error: WAIT_TIMED_OUT\n", "err: <1>: The task is still queued after 2 seconds.\n"},
       1},
  };
  for (const Row& row : rows) {
    FakePlatformServices platform;
    prepare(platform);
    const ToolRun run = testing::runTool(platform, row.arguments);
    std::vector<std::string> expected;
    for (std::string write : row.writes) {
      for (int n = 1; n <= 9; ++n) {
        const std::string line = "<line " + std::to_string(n) + ">";
        // The record is read only where the placeholder occurs; reading it for each n would throw
        // for task 9, which does not exist, and for removed tasks. One occurrence per write is
        // replaced.
        if (const auto at = write.find(line); at != std::string::npos) {
          write.replace(at, line.size(), statusLineOf(stored(platform, n)));
        }
        const std::string id = "<" + std::to_string(n) + ">";
        if (const auto at = write.find(id); at != std::string::npos) write.replace(at, id.size(), nthId(n));
      }
      expected.push_back(write);
    }
    // Writes to both streams are compared in one list, so their order relative to each other is
    // checked too.
    EXPECT_EQ(run.writes, expected) << row.what;
    EXPECT_EQ(run.status, row.status) << row.what;
    EXPECT_FALSE(platform.lockHeld()) << row.what;
  }
}

TEST(ManyIdsTest, TheStartOfAnIdOfAtLeastEightCharactersNamesItsTask) {
  // Both begin with ABCDEF01 and differ only after the first dash, so the eight characters the
  // table prints are not enough to tell them apart.
  const std::string first = "ABCDEF01-0000-4000-8000-000000000001";
  const std::string second = "ABCDEF01-1111-4000-8000-000000000002";
  struct Row {
    const char* what;
    std::vector<std::string> arguments;
    std::vector<std::string> writes;
    int status;
  };
  // A start is looked up before a command acts: 0000000f names no task, so task 4, given before
  // it, is not removed. A whole id that is missing only fails on its own, as the test above shows.
  // Two starts of the same task count once. A malformed start is a usage error with status 2,
  // while an unknown or ambiguous one gives 1.
  const Row rows[] = {
      {"the table's eight characters", {"--remove-task", "00000004"}, {"out: REMOVED=" + nthId(4) + "\n"}, 0},
      {"more of it, in lower case, twice",
       {"--remove-task", "00000005-0000-4", "00000005"},
       {"out: REMOVED=" + nthId(5) + "\n"},
       0},
      {"a start that names no task, before anything is done",
       {"--remove-task", nthId(4), "0000000f"},
       {"err: Error: TASK_NOT_FOUND\n", "err: No task id starts with 0000000f.\n"},
       1},
      {"a start that names two tasks lists them",
       {"--cancel-task", "abcdef01"},
       {"err: Error: TASK_ID_AMBIGUOUS\n",
        "err: The id abcdef01 is the start of 2 task ids; give more of it:\n  " + first + "\n  " + second + "\n"},
       1},
      {"fewer than eight characters",
       {"--remove-task", "0000000"},
       {"err: Error: INVALID_ARGS\n", "err: Usage: BrambleCLI --remove-task <task-id>...\n"},
       2},
      {"not the start of an id",
       {"--remove-task", "00000004-000g"},
       {"err: Error: INVALID_ARGS\n", "err: Usage: BrambleCLI --remove-task <task-id>...\n"},
       2},
      {"the status command takes whole ids only",
       {"--task-status", "00000004"},
       {"err: Error: INVALID_ARGS\n", "err: Usage: BrambleCLI --task-status <task-id>\n"},
       2},
  };
  for (const Row& row : rows) {
    FakePlatformServices platform;
    prepare(platform);
    storeRecord(platform, taskRecord(first, CLIAsyncTaskStatus::queued, 6));
    storeRecord(platform, taskRecord(second, CLIAsyncTaskStatus::queued, 7));
    // Copied after the two extra tasks are stored, so a difference can only come from the command.
    const auto before = platform.files;
    const ToolRun run = testing::runTool(platform, row.arguments);
    EXPECT_EQ(run.writes, row.writes) << row.what;
    EXPECT_EQ(run.status, row.status) << row.what;
    if (row.status != 0) {
      EXPECT_EQ(platform.files, before) << row.what << ": nothing is done";
    }
  }
  // Wait and export take a start too.
  FakePlatformServices platform;
  prepare(platform);
  const ToolRun waited = testing::runTool(platform, {"--wait-task", "00000003", "--app-bundle", kBundle});
  EXPECT_EQ(waited.writes, std::vector<std::string>{"out: " + statusLineOf(stored(platform, 3))});
  const ToolRun exported = testing::runTool(platform, {"--export-task", "00000003", "--as", "json"});
  // Task 3's segments file is "{}", no transcript: the export got as far as
  // reading it.
  EXPECT_TRUE(exported.err.starts_with("Error: SEGMENTS_UNREADABLE\n")) << exported.err;
}

TEST(ManyIdsTest, RemovingATaskRemovesItsSegmentsFileToo) {
  FakePlatformServices platform;
  prepare(platform);
  // Task 3 is the one prepare() gives a transcript and a segments file.
  ASSERT_EQ(testing::runTool(platform, {"--remove-task", nthId(3)}).status, 0);
  EXPECT_FALSE(platform.files.contains(kOutputs + "/" + nthId(3) + ".txt"));
  EXPECT_FALSE(platform.files.contains(kOutputs + "/" + nthId(3) + ".segments.json"));
  EXPECT_FALSE(platform.files.contains(testing::taskFileOf(nthId(3))));
}

TEST(ManyIdsTest, AnArgumentTheCommandDoesNotUseIsAUsageErrorAndNothingIsDone) {
  // The well-formed ids are those of stored tasks, so the refusal is due to the other arguments.
  // An option that belongs to another command, such as --timeout with --remove-task, is refused as
  // well, and so is the command option given twice.
  const struct {
    std::vector<std::string> arguments;
    const char* usage;
  } rows[] = {
      {{"--cancel-task", nthId(1), "--verbose"}, "Usage: BrambleCLI --cancel-task <task-id>..."},
      {{"--cancel-task", nthId(1), "not-an-id", nthId(2)}, "Usage: BrambleCLI --cancel-task <task-id>..."},
      {{"--cancel-task", nthId(1), " "}, "Usage: BrambleCLI --cancel-task <task-id>..."},
      {{"--cancel-task"}, "Usage: BrambleCLI --cancel-task <task-id>..."},
      {{"--cancel-task", nthId(1), "--cancel-task", nthId(2)}, "Usage: BrambleCLI --cancel-task <task-id>..."},
      {{"stray", "--remove-task", nthId(4)}, "Usage: BrambleCLI --remove-task <task-id>..."},
      {{"--remove-task", "--timeout", "1", nthId(4)}, "Usage: BrambleCLI --remove-task <task-id>..."},
      {{"--wait-task", nthId(3), "--timeout", "1", "extra"},
       "Usage: BrambleCLI --wait-task <task-id>... [--timeout <seconds>]"},
      {{"--wait-task", nthId(3), "--summary"}, "Usage: BrambleCLI --wait-task <task-id>... [--timeout <seconds>]"},
      {{"--retry-task", nthId(4), "--timeout", "5"},
       "Usage: BrambleCLI --retry-task <task-id>... [--app-bundle <Bramble.app>]"},
      {{"--worker-log", "now"}, "Usage: BrambleCLI --worker-log [--follow]"},
      {{"--worker-log", "--tail"}, "Usage: BrambleCLI --worker-log [--follow]"},
  };
  for (const auto& row : rows) {
    FakePlatformServices platform;
    prepare(platform);
    // The whole file map is kept, so a task cancelled or removed before the bad argument was
    // noticed would show up.
    const auto before = platform.files;
    const ToolRun run = testing::runTool(platform, row.arguments);
    EXPECT_EQ(run.status, 2) << ::testing::PrintToString(row.arguments);
    EXPECT_EQ(run.err, "Error: INVALID_ARGS\n" + std::string(row.usage) + "\n")
        << ::testing::PrintToString(row.arguments);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(platform.files, before) << ::testing::PrintToString(row.arguments);
  }
}

}  // namespace
}  // namespace bramble
