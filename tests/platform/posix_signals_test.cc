// The stop signals on the real system: blocked in every thread, taken by a
// thread of their own. Each case runs in a child process of its own, since
// the signal mask and the waiting thread are the whole process's.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "platform/posix_platform_services.h"

namespace bramble {
namespace {

using namespace std::chrono_literals;

/// Exit statuses of the child, each naming what went wrong there.
enum ChildFailure { kNotTaken = 10, kWrongSignal, kCalledOnTheMainThread, kSecondSignalDidNotEndIt };

/// In the child: holds the stop signals, sends itself SIGHUP before the
/// thread starts and SIGTERM after the first was taken. Returns only by
/// ending the process.
[[noreturn]] void childBody() {
  PosixPlatformServices platform;
  const std::unique_ptr<StopSignals> stop = platform.holdStopSignals();
  // A signal that comes before the start is kept for it.
  ::kill(::getpid(), SIGHUP);
  const std::thread::id mainThread = std::this_thread::get_id();
  std::atomic<int> taken = 0;
  std::atomic<bool> onTheMainThread = false;
  stop->start([&](int signal) {
    onTheMainThread = std::this_thread::get_id() == mainThread;
    taken = signal;
  });
  // Bounded: a signal that never comes fails the case, it does not hang it.
  for (int i = 0; i < 3000 && taken == 0; ++i) std::this_thread::sleep_for(10ms);
  if (taken == 0) ::_exit(kNotTaken);
  if (taken != SIGHUP) ::_exit(kWrongSignal);
  if (onTheMainThread) ::_exit(kCalledOnTheMainThread);
  // The second ends the process as the signal would.
  ::kill(::getpid(), SIGTERM);
  for (int i = 0; i < 3000; ++i) std::this_thread::sleep_for(10ms);
  ::_exit(kSecondSignalDidNotEndIt);
}

TEST(StopSignals, TheFirstGoesToTheCallbackOnAThreadOfItsOwnAndTheSecondEndsTheProcess) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) childBody();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_FALSE(WIFEXITED(status)) << "the child exited with " << WEXITSTATUS(status);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

}  // namespace
}  // namespace bramble
