// The wait command on the fake platform: what a caller sees when the task
// ends, when the wait cannot end, and the progress line on a terminal. The
// fake's change watch runs scripted steps in place of real events, and its
// clock moves only when the wait would sleep.
#include <gtest/gtest.h>

#include "cli/tool_run.h"
#include "store/task_progress.h"
#include "support/task_records.h"

namespace bramble {
namespace {

using namespace std::chrono_literals;
using testing::FakePlatformServices;
using testing::ToolRun;

const std::string kBundle = "/Applications/Bramble.app";
const std::string kIdentifier = "com.bramble.Bramble";
// Kept as text because it goes into command lines; where a Uuid is needed it is parsed from this.
const std::string kId = testing::nthId(7);

/// A bundle whose worker runs, and the task in `status`.
void prepare(FakePlatformServices& platform, CLIAsyncTaskStatus status) {
  platform.addFile(kBundle + "/Contents/MacOS/Bramble", "");
  platform.addBundle(kBundle, kIdentifier);
  // With a worker already listed the wait has no reason to launch one, and the tests below can
  // demand that `launches` stays empty.
  platform.runningInstances = {platform.ourWorker(kBundle, 41)};
  testing::storeRecord(platform, testing::taskRecord(kId, status));
}

std::vector<std::string> waitFor(std::vector<std::string> extra = {}) {
  // The bundle is named outright, so finding it does not depend on a search. Whatever a test adds
  // comes after these arguments.
  std::vector<std::string> arguments{"--wait-task", kId, "--app-bundle", kBundle};
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  return arguments;
}

TEST(WaitCommandTest, TheEndedRecordComesFirstThenWhatMakesTheRunAFailure) {
  struct Row {
    const char* name;
    CLITaskSnapshot final;
    std::vector<std::string> errors;
    int status;
  };
  CLITaskSnapshot detailOnly = testing::taskRecord(kId, CLIAsyncTaskStatus::failed);
  // The failed record starts with both a code and a detail. The code is dropped first and the copy
  // is taken afterwards, so `nothingSaid` lacks the code as well once its detail is reset.
  detailOnly.errorCode.reset();
  CLITaskSnapshot nothingSaid = detailOnly;
  nothingSaid.errorDetail.reset();
  // An ended task prints its record whatever the ending; the error lines and status 1 come on top
  // for anything but success. A code and a detail are joined as "code: detail", a detail without a
  // code stands alone, and with neither only the TASK_FAILED line remains.
  const Row rows[] = {
      {"succeeded", testing::taskRecord(kId, CLIAsyncTaskStatus::succeeded), {}, 0},
      {"failed",
       testing::taskRecord(kId, CLIAsyncTaskStatus::failed),
       {"Error: TASK_FAILED\n", "AUDIO_MISSING: The audio file is gone.\n"},
       1},
      {"failed with a detail only", detailOnly, {"Error: TASK_FAILED\n", "The audio file is gone.\n"}, 1},
      {"failed without a word", nothingSaid, {"Error: TASK_FAILED\n"}, 1},
      {"cancelled",
       testing::taskRecord(kId, CLIAsyncTaskStatus::cancelled),
       {"Error: TASK_CANCELLED\n", "The task was cancelled.\n"},
       1},
  };
  for (const Row& row : rows) {
    FakePlatformServices platform;
    prepare(platform, CLIAsyncTaskStatus::running);
    // The lambda holds references to `platform` and `row`, which is fine because the step runs
    // during runTool below, within the same turn of the loop.
    platform.changeSteps = {[&] {
      testing::storeRecord(platform, row.final);
      ObservedChanges changes;
      changes.files = true;
      return changes;
    }};
    const ToolRun run = testing::runTool(platform, waitFor());
    // Comparing the list of writes, not the two texts, also checks the order across the streams:
    // the record on standard output first, then each error line as a write of its own.
    std::vector<std::string> writes{"out: " + testing::statusLineOf(row.final)};
    for (const std::string& line : row.errors) writes.push_back("err: " + line);
    EXPECT_EQ(run.writes, writes) << row.name;
    EXPECT_EQ(run.status, row.status) << row.name;
    EXPECT_TRUE(platform.launches.empty()) << row.name;
  }
}

TEST(WaitCommandTest, AWaitThatCannotEndReportsWhy) {
  struct Row {
    const char* name;
    std::vector<std::string> arguments;
    std::function<void(FakePlatformServices&)> arrange;
    std::string err;
  };
  // The first row passes " 0.30 " and expects "0.30" back: blanks are trimmed, but the number is
  // repeated as typed and not as 0.3. The second asks for an id that was never stored. The third
  // also removes the running worker, since the missing bundle matters only when a launch is
  // needed.
  const Row rows[] = {
      {"timeout, as written",
       waitFor({"--timeout", " 0.30 "}),
       {},
       "Error: WAIT_TIMED_OUT\nThe task is still queued after 0.30 seconds.\n"},
      {"no such task",
       {"--wait-task", testing::nthId(8), "--app-bundle", kBundle},
       {},
       "Error: TASK_NOT_FOUND\nNo task exists for the provided task id.\n"},
      {"no worker to be found",
       {"--wait-task", kId, "--app-bundle", "/nonexistent"},
       [](auto& p) { p.runningInstances.clear(); },
       "Error: WORKER_LAUNCH_FAILED\nUnable to locate Bramble.app. Pass --app-bundle <path> or set "
       "BRAMBLE_APP_PATH.\n"},
      {"store unreadable", waitFor(), [](auto& p) { p.failLockExclusive = true; },
       "Error: TASK_READ_FAILED\nUnable to acquire the CLI task store lock.\n"},
  };
  for (const Row& row : rows) {
    FakePlatformServices platform;
    // Queued, not running, which is why the timeout message says "still queued".
    prepare(platform, CLIAsyncTaskStatus::queued);
    // Rows without an arrangement hold an empty std::function, and calling one throws
    // std::bad_function_call.
    if (row.arrange) row.arrange(platform);
    const ToolRun run = testing::runTool(platform, row.arguments);
    EXPECT_EQ(run.out, "") << row.name;
    EXPECT_EQ(run.err, row.err) << row.name;
    EXPECT_EQ(run.status, 1) << row.name;
    // A wait that gives up must still close every descriptor it opened.
    EXPECT_TRUE(platform.openDescriptors.empty()) << row.name;
  }
}

TEST(WaitCommandTest, OnATerminalAProgressLineRewritesItselfAndIsClearedBeforeTheOutcome) {
  FakePlatformServices platform;
  prepare(platform, CLIAsyncTaskStatus::running);
  ASSERT_TRUE(writeTaskProgress(platform, *Uuid::parse(kId), {31.4, 74.0}));
  platform.stderrIsTerminal = true;
  // A limit of 1.5 s gives three drawings, at 0, 1 and 1.5 seconds; the last still reads 00:01
  // because whole seconds are shown.
  const ToolRun run = testing::runTool(platform, waitFor({"--timeout", "1.5"}));
  // Each drawing starts with a carriage return, to write over the one before, and ends with the
  // escape sequence that erases the rest of the line, so a shorter text leaves no tail behind. The
  // fourth write clears the line for good; without it the error would begin on top of the progress
  // text.
  EXPECT_EQ(run.writes, (std::vector<std::string>{
                            "err: \rrunning  42 %  00:31 of 01:14  waited 00:00\x1b[K",
                            "err: \rrunning  42 %  00:31 of 01:14  waited 00:01\x1b[K",
                            "err: \rrunning  42 %  00:31 of 01:14  waited 00:01\x1b[K",
                            "err: \r\x1b[K",
                            "err: Error: WAIT_TIMED_OUT\n",
                            "err: The task is still running after 1.5 seconds.\n",
                        }));
  EXPECT_EQ(run.status, 1);

  // Not on a terminal: only the outcome.
  platform.stderrIsTerminal = false;
  // The two writes are the error code's line and the message's line; no drawing and no clearing
  // sequence is among them.
  EXPECT_EQ(testing::runTool(platform, waitFor({"--timeout", "1.5"})).writes.size(), 2U);
}

}  // namespace
}  // namespace bramble
