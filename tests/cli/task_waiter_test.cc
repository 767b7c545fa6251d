// The wait's decisions on the fake platform: when it sleeps, for how long,
// and when it starts a worker. The fake's change watch runs scripted steps
// in place of real events, and its clock moves only when a wait would sleep.
#include <gtest/gtest.h>

#include "cli/task_waiter.h"
#include "cli/wait_command.h"
#include "model/task_json.h"
#include "store/task_files.h"
#include "support/fake_platform.h"

namespace bramble {
namespace {

using namespace std::chrono_literals;
using testing::FakePlatformServices;

const std::string kBundle = "/Applications/Bramble.app";
const std::string kIdentifier = "com.bramble.Bramble";
const Uuid kId = *Uuid::parse("0F8FAD5B-D9CB-469F-A165-70867728950E");

// The fake is addressed by full path, so storing the record and scripting a read failure for it
// must spell the path alike; both go through here.
std::string taskFile() {
  return std::string(FakePlatformServices::kContainer) + "/CLITasks/" + kId.toString() + ".json";
}

// Calling this again with another status puts a new record at the same path, which is how a
// scripted step moves the task on in the middle of a wait.
void store(FakePlatformServices& platform, CLIAsyncTaskStatus status) {
  CLITaskSnapshot record;
  record.id = kId;
  record.audioPath = "/a.wav";
  record.language = "en";
  record.outputFormat = "txt";
  record.status = status;
  platform.addFile(taskFile(), *makeTaskFileEncoder().encode(record));
}

ObservedChanges filesChanged() {
  ObservedChanges changes;
  changes.files = true;
  return changes;
}

/// A bundle with a worker, and the task running.
void prepare(FakePlatformServices& platform, TaskWaitOptions& options) {
  // An empty file is enough for the executable: the fake records launches in `launches` and
  // nothing runs it.
  platform.addFile(kBundle + "/Contents/MacOS/Bramble", "");
  platform.addBundle(kBundle, kIdentifier);
  // No instance is listed as running at this point. A test that wants a worker already there calls
  // workerRuns(); without it the wait has to launch one, which the failure cases below depend on.
  options.appBundleOption = kBundle;
  store(platform, CLIAsyncTaskStatus::running);
}

class TaskWaiterTest : public ::testing::Test {
 protected:
  void SetUp() override { prepare(platform, options); }
  // The member hides the free function of the same name, so the call must be qualified; a plain
  // store(platform, status) would find this one-argument member and not compile.
  void store(CLIAsyncTaskStatus status) { bramble::store(platform, status); }

  /// A step after which the task has ended.
  std::function<ObservedChanges()> taskEnds() {
    // The step runs inside the wait, in place of a sleep. The record is rewritten before the
    // change is reported, so the look that follows finds the task ended.
    return [this] {
      store(CLIAsyncTaskStatus::succeeded);
      return filesChanged();
    };
  }

  // Assigning replaces the whole list, so this worker is then the one running instance.
  void workerRuns(int processId) { platform.runningInstances = {platform.ourWorker(kBundle, processId)}; }

  FakePlatformServices platform;
  TaskWaitOptions options;
};

TEST_F(TaskWaiterTest, WithAWatchedWorkerItSleepsUntilSomethingHappens) {
  workerRuns(41);
  // The first step reports a change while the task is still running, so the wait has to look, find
  // nothing ended and sleep again. The second step ends the task, which makes two sleeps in all
  // and explains the two empty deadlines expected below.
  platform.changeSteps = {[] { return filesChanged(); }, taskEnds()};
  const TaskWaitOutcome outcome = waitForTask(platform, kId, options);
  EXPECT_EQ(outcome.kind, TaskWaitOutcome::Kind::ended);
  EXPECT_EQ(outcome.record->status, CLIAsyncTaskStatus::succeeded);
  // One entry for two sleeps: the worker is put under watch once, not again on every round.
  EXPECT_EQ(platform.watchedProcesses, std::vector<int>{41});
  EXPECT_TRUE(platform.launches.empty());
  // No timer of its own: it sleeps until a change, however long the task runs.
  EXPECT_EQ(platform.waitDeadlines, (std::vector<std::optional<MonotonicInstant>>{std::nullopt, std::nullopt}));
  EXPECT_FALSE(platform.lockHeld());
}

TEST_F(TaskWaiterTest, AWorkerThatDiesIsReplacedAndTheTaskEnds) {
  workerRuns(41);
  platform.changeSteps = {
      [this] {
        // The process must leave the list as well as be reported as ended. Were it still listed,
        // the wait could take the worker for running and launch nothing.
        platform.runningInstances.clear();  // killed
        ObservedChanges changes;
        changes.endedProcesses = {41};
        return changes;
      },
      taskEnds(),  // the new worker marks the orphaned task
  };
  const TaskWaitOutcome outcome = waitForTask(platform, kId, options);
  EXPECT_EQ(outcome.kind, TaskWaitOutcome::Kind::ended);
  // An assertion that stops the test, because the next lines index the first launch.
  ASSERT_EQ(platform.launches.size(), 1U);
  EXPECT_EQ(platform.launches[0].bundlePath, kBundle);
  EXPECT_EQ(platform.launches[0].arguments, std::vector<std::string>{"--worker"});
}

TEST_F(TaskWaiterTest, AWorkerThatWillNotStayIsStartedAgainAtMostEveryInterval) {
  // Every launched worker leaves at once (another program holds the worker
  // role): the wait keeps trying, but not in a tight loop.
  platform.launchStartsInstance = false;
  // No steps are scripted, so the fake's clock is what brings the wait to its end; the minute
  // passes without real time being spent.
  options.timeout = 60s;
  const TaskWaitOutcome outcome = waitForTask(platform, kId, options);
  EXPECT_EQ(outcome.kind, TaskWaitOutcome::Kind::timedOut);
  EXPECT_EQ(outcome.record->status, CLIAsyncTaskStatus::running);
  EXPECT_GE(platform.launches.size(), 2U);
  // Dividing two durations gives a whole count. With an interval of 10 s, for example, the bound
  // would be 60 / 10 + 1 = 7: one launch at the start and one after each full interval.
  EXPECT_LE(platform.launches.size(), std::size_t(60s / kWorkerRelaunchInterval) + 1);
}

TEST_F(TaskWaiterTest, ADisplayIsRedrawnEverySecondWithTheWorkersProgress) {
  workerRuns(41);
  // 31.4 of 74.0 seconds is 42.4 %, shown as 42 %, and the two times appear in whole seconds as
  // 00:31 and 01:14.
  ASSERT_TRUE(writeTaskProgress(platform, kId, {31.4, 74.0}));
  std::vector<std::string> lines;
  options.observer = [&lines](const TaskWaitState& state) { lines.push_back(progressLine(state)); };
  options.timeout = 2500ms;
  EXPECT_EQ(waitForTask(platform, kId, options).kind, TaskWaitOutcome::Kind::timedOut);
  // Drawn at 0, 1 and 2 seconds and once more when the timeout falls at 2.5. The waited time is
  // cut to whole seconds, so the last two lines are the same.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "running  42 %  00:31 of 01:14  waited 00:00", "running  42 %  00:31 of 01:14  waited 00:01",
                       "running  42 %  00:31 of 01:14  waited 00:02", "running  42 %  00:31 of 01:14  waited 00:02"}));
}

TEST(TaskWaiterFailureTest, FailuresOnTheWayAreReported) {
  struct Case {
    const char* name;
    std::function<void(FakePlatformServices&, TaskWaitOptions&)> arrange;
    TaskWaitOutcome::Kind kind;
    std::string message;
  };
  // Each case spoils one thing in a setup that would otherwise work. The expected message is the
  // one from the step that failed, passed on unchanged.
  const Case cases[] = {
      {"no bundle", [](auto&, auto& o) { o.appBundleOption = "/nowhere"; }, TaskWaitOutcome::Kind::launchFailed,
       "Unable to locate Bramble.app. Pass --app-bundle <path> or set BRAMBLE_APP_PATH."},
      {"launch refused", [](auto& p, auto&) { p.launchError = testing::fakeError(EACCES, "launch"); },
       TaskWaitOutcome::Kind::launchFailed, "fake failure of launch: Permission denied"},
      {"lock unavailable", [](auto& p, auto&) { p.failLockExclusive = true; }, TaskWaitOutcome::Kind::readFailed,
       "Unable to acquire the CLI task store lock."},
      {"task file unreadable", [](auto& p, auto&) { p.readFailures[taskFile()] = testing::fakeError(EIO, "read"); },
       TaskWaitOutcome::Kind::readFailed, "fake failure of read: Input/output error"},
  };
  for (const Case& c : cases) {
    // A fresh platform for each case, since an injected failure stays set and would reach the
    // cases after it.
    FakePlatformServices fresh;
    TaskWaitOptions o;
    prepare(fresh, o);
    c.arrange(fresh, o);
    const TaskWaitOutcome outcome = waitForTask(fresh, kId, o);
    EXPECT_EQ(outcome.kind, c.kind) << c.name;
    EXPECT_EQ(outcome.message, c.message) << c.name;
    // The store lock has to be released on the failing paths too, including the one where reading
    // the task file fails.
    EXPECT_FALSE(fresh.lockHeld()) << c.name;
  }
}

TEST_F(TaskWaiterTest, WithoutAChangeWatchItLooksEverySecond) {
  workerRuns(41);
  platform.watchFailure = testing::fakeError(EMFILE, "watch");
  options.timeout = 3s;
  EXPECT_EQ(waitForTask(platform, kId, options).kind, TaskWaitOutcome::Kind::timedOut);
  EXPECT_TRUE(platform.launches.empty());
  // Looking once a second, the clock ends exactly at the limit: the last sleep does not run past
  // the deadline.
  EXPECT_EQ(platform.monotonicClock, MonotonicInstant{} + 3s);
}

TEST(TimeoutTest, AcceptsDecimalSecondsFromZero) {
  // Values are rounded to the nearest millisecond, halves upwards: 0.0004 s is 0.4 ms and becomes
  // 0, 0.0005 s is 0.5 ms and becomes 1. "1e10" is well formed but too large to be accepted, while
  // a whole day, 86400, is fine. Surrounding blanks are refused here, so a caller that wants to
  // allow them has to trim first.
  const std::pair<const char*, std::optional<std::chrono::milliseconds>> cases[] = {
      {"0", 0ms},
      {"1.5", 1500ms},
      {"86400", 86'400'000ms},
      {"-1", std::nullopt},
      {"1e3", 1'000'000ms},
      {"nan", std::nullopt},
      {"inf", std::nullopt},
      {"5s", std::nullopt},
      {"", std::nullopt},
      {"1e10", std::nullopt},
      {".5", 500ms},
      {"0.0004", 0ms},
      {"0.0005", 1ms},
      {"+1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"0x10", std::nullopt},
      {"1e", std::nullopt},
      {"1e-3", 1ms},
      {"1,5", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parseTimeout(text), expected) << text;
}

}  // namespace
}  // namespace bramble
