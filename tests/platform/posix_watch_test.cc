// The Linux change watch: directories (inotify), processes (pidfd) and
// wakes from other threads, against a fresh temporary directory.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/posix_platform_services.h"
#include "support/process_runner.h"

// POSIX leaves the declaration of this variable to the program; the spawn below passes it on so
// that the child gets this process's environment.
extern char** environ;

namespace bramble {
namespace {

using namespace std::chrono_literals;

/// A deadline far enough ahead that a wait reaching it means nothing came.
MonotonicInstant soon() { return std::chrono::steady_clock::now() + 50ms; }
/// A deadline that only a failure would reach.
MonotonicInstant later() { return std::chrono::steady_clock::now() + 60s; }

// Each test gets its own directory and platform. The watches are locals of the test bodies, so
// they go before either member does.
class PosixWatchTest : public ::testing::Test {
 protected:
  // A failed watch is recorded here and returned as null. ASSERT macros cannot be used in a
  // function that returns a value, so each caller has to assert on the pointer before using it.
  std::unique_ptr<ChangeWatch> watch(const std::vector<std::string>& directories) {
    auto made = platform_.watchForChanges(directories);
    EXPECT_TRUE(made) << (made ? "" : made.error().description);
    return made ? std::move(*made) : nullptr;
  }
  std::string at(const std::string& name) const { return directory_.file(name); }

  testing::TemporaryDirectory directory_;
  PosixPlatformServices platform_;
};

TEST_F(PosixWatchTest, NamesTheEntriesWrittenRenamedInAndRemoved) {
  const auto changes = watch({directory_.path()});
  ASSERT_TRUE(changes);
  testing::writeFile(at("written"), "x");
  ASSERT_TRUE(platform_.writeFileAtomically(at("renamed"), "y"));
  ASSERT_TRUE(platform_.removeFile(at("written")));
  ObservedChanges seen;
  // A wait may end at the first event; what came meanwhile is in the next.
  while (!seen.names.contains("written") || !seen.names.contains("renamed")) {
    ObservedChanges next = changes->waitForChanges(later());
    ASSERT_TRUE(next.files);
    EXPECT_FALSE(next.lostTrack);
    // Moves over the names not seen yet; repeated ones stay behind in `next` and go with it.
    seen.names.merge(next.names);
  }
  EXPECT_TRUE(changes->waitForChanges(soon()).empty()) << "nothing happened since";
}

// An inotify watch follows the directory itself, not its path. After the rename nothing is left at
// the watched path, and the watch has to say that its picture can no longer be relied on.
TEST_F(PosixWatchTest, AWatchedDirectoryThatGoesLosesTrack) {
  const std::string watched = at("tasks");
  std::filesystem::create_directory(watched);
  const auto changes = watch({watched});
  ASSERT_TRUE(changes);
  std::filesystem::rename(watched, at("elsewhere"));
  const ObservedChanges seen = changes->waitForChanges(later());
  EXPECT_TRUE(seen.files);
  EXPECT_TRUE(seen.lostTrack);
}

TEST_F(PosixWatchTest, AWakeFromAnotherThreadEndsAWaitWithoutADeadline) {
  const auto changes = watch({directory_.path()});
  ASSERT_TRUE(changes);
  // The wake may land before the wait begins or during it, and must end the wait in both orders.
  // With no deadline, a lost wake would hang this test. The join keeps `changes` alive until the
  // thread is done with it.
  std::thread waker([&changes] { changes->wake(); });
  const ObservedChanges seen = changes->waitForChanges(std::nullopt);
  waker.join();
  EXPECT_TRUE(seen.woken);
  EXPECT_FALSE(seen.files);
}

TEST_F(PosixWatchTest, WakesBeforeAWaitFoldIntoOne) {
  const auto changes = watch({});
  ASSERT_TRUE(changes);
  changes->wake();
  changes->wake();
  // The first wait takes both wakes at once. Were they counted one by one, the second wait would
  // return at once as woken instead of running out its 50 ms empty.
  EXPECT_TRUE(changes->waitForChanges(later()).woken);
  EXPECT_TRUE(changes->waitForChanges(soon()).empty());
}

TEST_F(PosixWatchTest, APassedDeadlineLooksAtWhatIsPendingWithoutWaiting) {
  const auto changes = watch({directory_.path()});
  ASSERT_TRUE(changes);
  const MonotonicInstant past = std::chrono::steady_clock::now() - 1s;
  EXPECT_TRUE(changes->waitForChanges(past).empty());
  testing::writeFile(at("new"), "x");
  changes->wake();
  // Both the file event and the wake are pending by now, and one look has to report them together:
  // a wake must not hide the names.
  const ObservedChanges seen = changes->waitForChanges(past);
  EXPECT_TRUE(seen.woken);
  EXPECT_TRUE(seen.names.contains("new"));
}

TEST_F(PosixWatchTest, AWatchOfNoDirectorySeesNoFiles) {
  const auto changes = watch({});
  ASSERT_TRUE(changes);
  testing::writeFile(at("unseen"), "x");
  EXPECT_TRUE(changes->waitForChanges(soon()).empty());
}

TEST_F(PosixWatchTest, AWatchedProcessIsReportedWhenItEnds) {
  const auto changes = watch({});
  ASSERT_TRUE(changes);
  char program[] = "/bin/true";
  char* argv[] = {program, nullptr};
  pid_t child = -1;
  ASSERT_EQ(::posix_spawn(&child, program, nullptr, nullptr, argv, environ), 0);
  // The child may have ended already. It stays a zombie until the waitpid at the end, so its pid
  // is still valid here and cannot have been reused; reaping it earlier would break that.
  ASSERT_TRUE(changes->watchProcess(child));
  const ObservedChanges seen = changes->waitForChanges(later());
  EXPECT_EQ(seen.endedProcesses, std::vector<int>{child});
  ::waitpid(child, nullptr, 0);
}

TEST_F(PosixWatchTest, AMissingDirectoryCannotBeWatched) {
  auto missing = platform_.watchForChanges({at("missing")});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), posixError(ENOENT, "cannot watch", at("missing")));
}

}  // namespace
}  // namespace bramble
