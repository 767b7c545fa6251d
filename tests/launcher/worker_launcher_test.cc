/*
 * Checks when launchWorkerIfNeeded starts a worker, when it leaves a running one alone, and how
 * long it waits. The fake platform records launches and moves its own clock, so the waits are
 * measured without real time passing. The order under test is: find the executable, look for a
 * live worker through the lock and the process list, launch, wait for the report, then wait for
 * the process to show.
 */
#include <gtest/gtest.h>

#include "launcher/worker_launcher.h"
#include "support/fake_platform.h"

namespace bramble {
namespace {

using testing::FakePlatformServices;

const std::string kBundle = "/Applications/Bramble.app";
const std::string kIdentifier = "com.bramble.Bramble";

class WorkerLauncherTest : public ::testing::Test {
 protected:
  // The healthy starting point: a worker executable and a declared identifier. Tests take away
  // what they need to be missing.
  WorkerLauncherTest() {
    platform.addFile(kBundle + "/Contents/MacOS/Bramble", "");
    platform.addBundle(kBundle, kIdentifier);
  }

  // Time spent on the fake clock, counted from the zero instant at which that clock starts.
  std::chrono::nanoseconds waited() const { return platform.monotonicClock - MonotonicInstant{}; }

  FakePlatformServices platform;
};

TEST_F(WorkerLauncherTest, LaunchesWithTheWorkerArgumentOnly) {
  auto result = launchWorkerIfNeeded(platform, kBundle);
  ASSERT_TRUE(result.has_value()) << result.error().description;
  ASSERT_EQ(platform.launches.size(), 1u);
  EXPECT_EQ(platform.launches[0].bundlePath, kBundle);
  EXPECT_EQ(platform.launches[0].arguments, std::vector<std::string>{"--worker"});
  EXPECT_EQ(waited(), std::chrono::nanoseconds(0)) << "a prompt report ends the wait";
}

TEST_F(WorkerLauncherTest, MissingWorkerExecutableFailsBeforeAnythingElse) {
  platform.files.erase(kBundle + "/Contents/MacOS/Bramble");
  // A live worker is listed, yet the call must fail: the executable is checked before running
  // instances are.
  platform.runningInstances = {platform.ourWorker(kBundle, 42)};
  auto result = launchWorkerIfNeeded(platform, kBundle);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), makeCLIError(CLIErrorCode::workerExecutableNotFound));
  // Pins the text itself. The comparison above would still pass if the wording changed in
  // makeCLIError.
  EXPECT_EQ(result.error().description, "Unable to find the Bramble worker executable inside the app bundle.");
  EXPECT_TRUE(platform.launches.empty());
}

TEST_F(WorkerLauncherTest, RunningInstanceMeansNoLaunchAndNoWait) {
  // The first instance has ended and must not hide the live one behind it.
  platform.runningInstances = {platform.ourWorker(kBundle, 41, true), platform.ourWorker(kBundle, 42)};
  EXPECT_TRUE(launchWorkerIfNeeded(platform, kBundle).has_value());
  EXPECT_TRUE(platform.launches.empty());
  EXPECT_EQ(waited(), std::chrono::nanoseconds(0));
}

TEST_F(WorkerLauncherTest, TheWorkerLockCountsOnlyWhenARunningWorkerOfThisUserHoldsIt) {
  const std::string lock = std::string(FakePlatformServices::kContainer) + "/bramble-worker.lock";
  // In each row the lock is held by some other process; what differs is what is known about the
  // holder.
  const struct {
    const char* name;
    // The values are the process id, whether it is still running, and whether it belongs to this
    // user. Only a holder with both true spares the launch. An empty list means the lock is held
    // but the holder cannot be seen.
    std::vector<LockHolder> holders;
    /// Whether the process list shows a worker of ours.
    bool listed;
    bool launched;
  } rows[] = {
      // The lock alone decides: no process list is needed.
      {"RunningWorker", {{7, true, true}}, false, false},
      // Killed a moment ago: it keeps its lock while it lets go of its
      // memory. Taken for a worker, it would leave a new task queued.
      {"WorkerOnItsWayOut", {{7, false, true}}, false, true},
      // Serves no task of this user's.
      {"AnotherUsersProcess", {{7, true, false}}, false, true},
      // Held by a process the system does not show: the process list decides.
      {"UnseenHolderNothingListed", {}, false, true},
      {"UnseenHolderWorkerListed", {}, true, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The rows share one fixture, so the launches and instances left by the row before are cleared
    // first.
    platform.launches.clear();
    platform.runningInstances.clear();
    platform.launchStartsInstance = false;
    platform.locksHeldElsewhere = {lock};
    platform.lockHolders[lock] = row.holders;
    if (row.listed) platform.runningInstances = {platform.ourWorker(kBundle, 8)};
    EXPECT_TRUE(launchWorkerIfNeeded(platform, kBundle).has_value());
    EXPECT_EQ(platform.launches.size(), row.launched ? 1U : 0U);
  }
}

TEST_F(WorkerLauncherTest, OtherProgramsOfTheBundleAreNoWorker) {
  RunningApplication tool = platform.ourWorker(kBundle, 42);
  tool.executablePath = kBundle + "/Contents/Helpers/BrambleCLI";
  platform.runningInstances = {tool};
  EXPECT_TRUE(launchWorkerIfNeeded(platform, kBundle).has_value());
  EXPECT_EQ(platform.launches.size(), 1u);
}

TEST_F(WorkerLauncherTest, OnlyTerminatedInstancesOrNoIdentifierStillLaunch) {
  platform.runningInstances = {platform.ourWorker(kBundle, 41, true), platform.ourWorker(kBundle, 43, true)};
  EXPECT_TRUE(launchWorkerIfNeeded(platform, kBundle).has_value());
  EXPECT_EQ(platform.launches.size(), 1u);

  // Without an identifier the live instance 42 cannot be recognised, so a worker is launched
  // again. The count of 2 includes the launch above.
  platform.files.erase(kBundle + "/Contents/Info.plist");
  platform.runningInstances = {platform.ourWorker(kBundle, 42)};
  EXPECT_TRUE(launchWorkerIfNeeded(platform, kBundle).has_value());
  EXPECT_EQ(platform.launches.size(), 2u);
}

TEST_F(WorkerLauncherTest, AReportedStartIsWaitedForUntilItShowsButNotLonger) {
  // The caller holds the launch lock meanwhile: the next tool must find the
  // worker running, not start another.
  platform.launchStartsInstance = false;
  EXPECT_TRUE(launchWorkerIfNeeded(platform, kBundle).has_value());
  // The launch was reported at once, so the whole time comes from waiting for a process that never
  // shows. Reaching the limit is still success.
  EXPECT_EQ(waited(), kWorkerVisibleWaitLimit) << "a worker that ended at once is not waited for without end";
  EXPECT_EQ(platform.launches.size(), 1u);
}

TEST_F(WorkerLauncherTest, ReportedErrorIsReturnedUnchanged) {
  platform.launchError = Error{"POSIX", 13, "cannot launch application /Applications/Bramble.app: Permission denied"};
  auto result = launchWorkerIfNeeded(platform, kBundle);
  ASSERT_FALSE(result.has_value());
  // Domain, code and description must all come through; the launcher does not wrap the error in
  // one of its own.
  EXPECT_EQ(result.error(), *platform.launchError);
}

TEST_F(WorkerLauncherTest, NoReportWithinFifteenSecondsIsSuccess) {
  platform.launchReports = false;
  EXPECT_TRUE(launchWorkerIfNeeded(platform, kBundle).has_value());
  // Exactly 15 seconds: no further wait is added once the wait for the report runs out.
  EXPECT_EQ(waited(), std::chrono::seconds(15));
  // A report after the launcher gave up lands in state it still shares.
  ASSERT_EQ(platform.pendingCompletions.size(), 1u);
  // Nothing is asserted afterwards. The point is that the callback can run after
  // launchWorkerIfNeeded has returned, so it must not refer to that call's locals.
  platform.pendingCompletions.front()(Error{"POSIX", 2, "late"});
}

}  // namespace
}  // namespace bramble
