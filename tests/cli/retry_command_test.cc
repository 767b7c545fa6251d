// Retrying tasks on the fake platform: which states can be run again, what
// the new task carries over, and how several identifiers report.
#include <gtest/gtest.h>

#include "cli/tool_run.h"
#include "support/task_records.h"

namespace bramble {
namespace {

using testing::FakePlatformServices;
using testing::nthId;
using testing::storeRecord;
using testing::taskRecord;
using testing::ToolRun;

// Stores task records on a fake platform, runs the tool with --retry-task and checks the printed
// identifiers, the records left behind and the worker launches. The platform lives as long as one
// test, so a later retry meets the records and the running worker that an earlier one left. New
// identifiers are foretold with a second FakePlatformServices, whose newUuid yields the same
// sequence as the one the tool uses.
const std::string kBundle = "/Apps/Test.app";

// GoogleTest builds this fixture anew for each test, so files, launches and the lock are shared
// between the retries of one test but not between tests.
class RetryCommandTest : public ::testing::Test {
 protected:
  RetryCommandTest() {
    // The worker's file is needed for a launch to succeed; one test erases it to make the launch
    // fail.
    platform.addFile(kBundle + "/Contents/MacOS/Bramble", "");
    platform.addBundle(kBundle, "com.bramble.test");
  }

  /// A task in `status` whose audio exists, in md with a summary.
  CLITaskSnapshot store(int n, CLIAsyncTaskStatus status) {
    CLITaskSnapshot record = taskRecord(nthId(n), status);
    // Fixed values for these three fields, which the first test looks for in the new task's
    // record.
    record.language = "de-DE";
    record.outputFormat = "md";
    record.summarize = true;
    platform.addFile(record.audioPath, "RIFF");
    // The audio needs both entries: files makes the path exist and audioFiles makes it readable as
    // audio. Removing one or the other gives two different errors, as the audio test below shows.
    platform.audioFiles.insert(record.audioPath);
    storeRecord(platform, record);
    return record;
  }

  // Puts the command before the identifiers and the bundle after them, so {a, b} becomes
  // --retry-task a b --app-bundle /Apps/Test.app. The vector is taken by value because it is
  // extended in place.
  ToolRun retry(std::vector<std::string> ids) {
    ids.insert(ids.begin(), "--retry-task");
    ids.push_back("--app-bundle");
    ids.push_back(kBundle);
    return testing::runTool(platform, ids);
  }

  FakePlatformServices platform;
};

TEST_F(RetryCommandTest, AnEndedTaskThatDidNotSucceedRunsAgainAsANewTask) {
  // An interrupted task is a failed one (WORKER_INTERRUPTED).
  const CLITaskSnapshot failed = store(1, CLIAsyncTaskStatus::failed);
  const CLITaskSnapshot cancelled = store(2, CLIAsyncTaskStatus::cancelled);
  FakePlatformServices ids;  // hands out the identifiers in the same order
  for (const CLITaskSnapshot& old : {failed, cancelled}) {
    const ToolRun done = retry({old.id.toString()});
    ASSERT_EQ(done.status, 0) << done.err;
    EXPECT_EQ(done.err, "");
    // Drawn once per retry to keep step with the tool. If the tool drew an extra identifier in the
    // first round, the second round would no longer match.
    const std::string newId = ids.newUuid().toString();
    EXPECT_EQ(done.out, "TASK_ID=" + newId + "\n");
    // Decodes the file stored under the new identifier, so the checks below concern what was
    // written and not just what was printed.
    const auto made = decodeTaskRecord(platform.files.at(testing::taskFileOf(newId)));
    ASSERT_TRUE(made);
    EXPECT_EQ(made->status, CLIAsyncTaskStatus::queued);
    EXPECT_EQ(made->audioPath, old.audioPath);
    EXPECT_EQ(made->language, "de-DE");
    EXPECT_EQ(made->outputFormat, "md");
    EXPECT_TRUE(made->summarize);
    // The old record stays as it was.
    EXPECT_EQ(platform.files.at(testing::taskFileOf(old.id.toString())), *makeTaskFileEncoder().encode(old));
  }
  // The first launch started the worker; the second retry found it running.
  EXPECT_EQ(platform.launches.size(), 1U);
  // Each run takes the store's lock for itself, so it must be free again once the tool has
  // returned.
  EXPECT_FALSE(platform.lockHeld());
}

TEST_F(RetryCommandTest, ATaskThatMayStillSucceedOrDidIsNotRetried) {
  for (const CLIAsyncTaskStatus status : {CLIAsyncTaskStatus::queued, CLIAsyncTaskStatus::running,
                                          CLIAsyncTaskStatus::summarizing, CLIAsyncTaskStatus::succeeded}) {
    // Overwrites record 1 in each round, which lets one platform serve all four states.
    store(1, status);
    const ToolRun done = retry({nthId(1)});
    EXPECT_EQ(done.status, 1);
    // Success is worded in the past, while the other states are put into a sentence, such as "The
    // task is queued".
    const std::string state = status == CLIAsyncTaskStatus::succeeded
                                  ? "The task succeeded"
                                  : "The task is " + std::string(statusText(status));
    EXPECT_EQ(done.err, "Error: TASK_NOT_RETRYABLE\n" + state + "; only a failed or cancelled task can be retried.\n");
    EXPECT_EQ(done.out, "");
  }
  // Checked after all four rounds: a refused retry must not start the worker either.
  EXPECT_TRUE(platform.launches.empty());
}

TEST_F(RetryCommandTest, TheAudioIsCheckedAsAnEnqueueChecksIt) {
  const CLITaskSnapshot gone = store(1, CLIAsyncTaskStatus::failed);
  // Takes away the file but leaves its audioFiles entry, so this is a missing path.
  platform.files.erase(gone.audioPath);
  const CLITaskSnapshot noise = store(2, CLIAsyncTaskStatus::failed);
  // The opposite case: the file is still there but no longer counts as readable audio.
  platform.audioFiles.erase(noise.audioPath);
  EXPECT_EQ(retry({nthId(1)}).err, "Error: AUDIO_NOT_FOUND\nAudio file not found.\nPath: " + gone.audioPath + "\n");
  EXPECT_EQ(retry({nthId(2)}).err,
            "Error: AUDIO_UNREADABLE\nAudio file cannot be read.\nPath: " + noise.audioPath + "\n");
  std::size_t taskFiles = 0;
  // The comparison adds 1 for a path inside the tasks directory and 0 otherwise. The two stored
  // records make 2, so a refused retry that left a record behind would give 3.
  for (const auto& [path, bytes] : platform.files) taskFiles += path.find("/CLITasks/") != std::string::npos;
  EXPECT_EQ(taskFiles, 2U) << "no new task file";
}

TEST_F(RetryCommandTest, ATaskNamedTwiceIsRetriedOnce) {
  store(1, CLIAsyncTaskStatus::failed);
  // Three mentions must give one output line and one new record, which together with the stored
  // one makes the 2 files counted below.
  const ToolRun done = retry({nthId(1), nthId(1), nthId(1)});
  EXPECT_EQ(done.status, 0) << done.err;
  FakePlatformServices ids;
  EXPECT_EQ(done.out, "TASK_ID=" + ids.newUuid().toString() + "\n");
  std::size_t taskFiles = 0;
  for (const auto& [path, bytes] : platform.files) taskFiles += path.find("/CLITasks/") != std::string::npos;
  EXPECT_EQ(taskFiles, 2U) << "one new task file";
}

TEST_F(RetryCommandTest, ARetryStillStandingIsGivenAgainInsteadOfASecondTask) {
  store(1, CLIAsyncTaskStatus::failed);
  const std::size_t before = platform.files.size();
  const ToolRun first = retry({nthId(1)});
  ASSERT_EQ(first.status, 0) << first.err;
  // Skips the 8 characters of "TASK_ID=" and takes the 36 of the identifier, leaving out the
  // newline.
  const std::string made = first.out.substr(std::string("TASK_ID=").size(), 36);
  // Another client retrying the same task (at once, or while the new task is
  // queued, running or done) gets the same task; none is made.
  const std::size_t afterFirst = platform.files.size();
  // Asks only for growth, since the first run may leave more than the new record. Later counts are
  // therefore measured from afterFirst and not from before.
  EXPECT_GT(afterFirst, before);
  for (const CLIAsyncTaskStatus status :
       {CLIAsyncTaskStatus::queued, CLIAsyncTaskStatus::running, CLIAsyncTaskStatus::succeeded}) {
    // Reads the new task's record back and changes nothing but its status, so whatever ties it to
    // the task it retries is kept.
    CLITaskSnapshot record = *decodeTaskRecord(platform.files.at(testing::taskFileOf(made)));
    record.status = status;
    storeRecord(platform, record);
    const ToolRun again = retry({nthId(1)});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, "TASK_ID=" + made + "\n") << statusText(status);
    EXPECT_EQ(platform.files.size(), afterFirst) << statusText(status);
  }
  // Once that retry has failed too (or is removed), a retry makes a new task.
  CLITaskSnapshot record = *decodeTaskRecord(platform.files.at(testing::taskFileOf(made)));
  // A failed retry no longer stands in for the original, so the next run must hand out a different
  // identifier and add one file.
  record.status = CLIAsyncTaskStatus::failed;
  storeRecord(platform, record);
  const ToolRun third = retry({nthId(1)});
  ASSERT_EQ(third.status, 0) << third.err;
  EXPECT_NE(third.out, "TASK_ID=" + made + "\n");
  EXPECT_EQ(platform.files.size(), afterFirst + 1);
  // A retry whose worker cannot start takes back only its own new task.
  platform.files.erase(kBundle + "/Contents/MacOS/Bramble");
  const ToolRun failedLaunch = retry({nthId(1)});
  EXPECT_EQ(failedLaunch.status, 1);
  // The count was afterFirst + 1 after the third retry, and erasing the worker's file took one
  // away. Being back at afterFirst means the failed run left no record of its own.
  EXPECT_EQ(platform.files.size(), afterFirst);
  // The third retry's task is still waiting, and the failed launch must not take it along.
  EXPECT_TRUE(platform.files.contains(testing::taskFileOf(third.out.substr(8, 36))));
  EXPECT_FALSE(platform.lockHeld());
}

TEST_F(RetryCommandTest, SeveralIdsEachGetALineAndTheWorstStatus) {
  store(1, CLIAsyncTaskStatus::failed);
  store(2, CLIAsyncTaskStatus::succeeded);
  store(3, CLIAsyncTaskStatus::cancelled);
  // The identifiers are deliberately out of order, with a task that succeeded and one that does
  // not exist between the two that can be retried. Neither failure may stop the ones after it.
  const ToolRun done = retry({nthId(1), nthId(2), nthId(4), nthId(3)});
  EXPECT_EQ(done.status, 1);
  FakePlatformServices ids;
  const std::string first = ids.newUuid().toString();
  const std::string second = ids.newUuid().toString();
  // The recorded writes cover both streams in the order they were made, so this checks that
  // reports follow the arguments. The second new identifier belongs to task 3: the two refused
  // ones used up none. With several identifiers each error's detail line begins with the task's
  // own, which the single retries above do without.
  EXPECT_EQ(done.writes, (std::vector<std::string>{
                             "out: TASK_ID=" + first + "\n",
                             "err: Error: TASK_NOT_RETRYABLE\n",
                             "err: " + nthId(2) +
                                 ": The task succeeded; only a failed or cancelled task can be "
                                 "retried.\n",
                             "err: Error: TASK_NOT_FOUND\n",
                             "err: " + nthId(4) + ": No task exists for the provided task id.\n",
                             "out: TASK_ID=" + second + "\n",
                         }));
}

}  // namespace
}  // namespace bramble
