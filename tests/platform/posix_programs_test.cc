// Running a program for its output on Linux: what reaches the program and
// what comes back, and the ways a run is cut short.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/unique_fd.h"
#include "platform/posix_platform_services.h"
#include "temporary_directory.h"

namespace bramble {
namespace {

using namespace std::chrono_literals;

// Generous: the machine is shared and slow. A run that goes well ends as
// soon as its program does.
constexpr auto kPatience = 60s;
constexpr std::size_t kLimit = 4 << 20;

TEST(PosixProgramsTest, WhatTheProgramIsGivenAndWhatComesBack) {
  // A descriptor this process opened without close-on-exec: the program
  // must not hold it (it could keep a lock or a pipe of ours alive).
  const UniqueFd leaked(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(leaked);
  const std::string leakedPath = "/proc/self/fd/" + std::to_string(leaked.get());

  const struct {
    const char* what;
    std::vector<std::string> command;
    std::string out;
    std::string err;
    std::optional<int> exitStatus;
    int signal = 0;
  } rows[] = {
      {"both streams and the exit status", {"/bin/sh", "-c", "printf out; printf err >&2; exit 7"}, "out", "err", 7},
      // No shell between: nothing is expanded, split or dropped.
      {"arguments as they are", {"/usr/bin/printf", "%s|", "a b", "$HOME", "*", "", ";"}, "a b|$HOME|*||;|", "", 0},
      // cat would wait for input that never comes if it read our stdin.
      {"standard input is the null device", {"/bin/cat"}, "", "", 0},
      // `test` is built into the shell, so /proc/self is the program itself.
      {"no inherited descriptor", {"/bin/sh", "-c", "test -e " + leakedPath}, "", "", 1},
      // More than a pipe holds: read as it comes, or the program would block.
      {"output larger than a pipe", {"/usr/bin/head", "-c", "1000000", "/dev/zero"}, std::string(1000000, '\0'), "", 0},
      {"ended by a signal", {"/bin/sh", "-c", "kill -TERM $$"}, "", "", std::nullopt, SIGTERM},
  };
  for (const auto& row : rows) {
    PosixPlatformServices platform;
    const std::vector<std::string> arguments(row.command.begin() + 1, row.command.end());
    const auto run = platform.runProgram(row.command[0], arguments, platform.monotonicNow() + kPatience, kLimit);
    ASSERT_TRUE(run) << row.what << ": " << run.error().description;
    EXPECT_EQ(run->standardOutput, row.out) << row.what;
    EXPECT_EQ(run->standardError, row.err) << row.what;
    EXPECT_EQ(run->exitStatus, row.exitStatus) << row.what;
    EXPECT_EQ(run->signal, row.signal) << row.what;
    EXPECT_FALSE(run->timedOut) << row.what;
  }
}

TEST(PosixProgramsTest, ARunIsCutShortAtTheDeadlineOrPastTheOutputLimit) {
  PosixPlatformServices platform;
  const auto late =
      platform.runProgram("/bin/sh", {"-c", "printf started; exec sleep 120"}, platform.monotonicNow() + 200ms, kLimit);
  ASSERT_TRUE(late) << late.error().description;
  EXPECT_TRUE(late->timedOut);
  EXPECT_EQ(late->signal, SIGKILL);
  EXPECT_EQ(late->exitStatus, std::nullopt);
  EXPECT_EQ(late->standardOutput, "started");

  // Far more than a pipe holds: the program is still writing when its
  // output is cut, and ends as a writer into a closed pipe does. What it
  // wrote to the other stream is kept.
  const auto flood = platform.runProgram("/bin/sh", {"-c", "echo begins >&2; exec head -c 10000000 /dev/zero"},
                                         platform.monotonicNow() + kPatience, 1000);
  ASSERT_TRUE(flood) << flood.error().description;
  EXPECT_TRUE(flood->outputCut);
  EXPECT_EQ(flood->standardOutput, std::string(1000, '\0'));
  EXPECT_EQ(flood->standardError, "begins\n");
  EXPECT_EQ(flood->signal, SIGPIPE);
  EXPECT_FALSE(flood->timedOut);
}

/// True once no process has the id `processId` any more, looking for up to
/// `kPatience` (a killed process is gone once its parent, here init, has
/// reaped it).
bool processGoes(pid_t processId) {
  for (int look = 0; look < 6000; ++look) {
    if (::kill(processId, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(PosixProgramsTest, WhatTheProgramStartedEndsWithItAndAtTheDeadline) {
  const struct {
    const char* what;
    const char* script;
    std::chrono::milliseconds deadline;
    bool timedOut;
  } rows[] = {
      // It keeps the program's output open long past the deadline: a run
      // that waited for the end of the output would time out.
      {"left in the background", "sleep 300 & echo $!",
       std::chrono::duration_cast<std::chrono::milliseconds>(kPatience), false},
      {"at the deadline", "sleep 300 & echo $!; exec sleep 120", 300ms, true},
      {"with its streams on other files", "sleep 300 >/dev/null 2>&1 & echo $!", std::chrono::milliseconds(kPatience),
       false},
  };
  for (const auto& row : rows) {
    PosixPlatformServices platform;
    const auto run = platform.runProgram("/bin/sh", {"-c", row.script}, platform.monotonicNow() + row.deadline, kLimit);
    ASSERT_TRUE(run) << row.what << ": " << run.error().description;
    ASSERT_FALSE(run->standardOutput.empty()) << row.what;
    const pid_t started = std::stoi(run->standardOutput);
    EXPECT_EQ(run->timedOut, row.timedOut) << row.what;
    const bool gone = processGoes(started);
    if (!gone) ::kill(started, SIGKILL);
    EXPECT_TRUE(gone) << row.what;
  }
}

TEST(PosixProgramsTest, AProgramThatCannotStartIsAnErrorNamingIt) {
  testing::TemporaryDirectory directory;
  const std::string notExecutable = directory.file("not-executable");
  testing::writeTestFile(notExecutable, "#!/bin/sh\necho hi\n", 0644);
  const struct {
    std::string program;
    int error;
  } rows[] = {{directory.file("missing"), ENOENT}, {notExecutable, EACCES}, {directory.path(), EACCES}};
  for (const auto& row : rows) {
    PosixPlatformServices platform;
    const auto run = platform.runProgram(row.program, {}, platform.monotonicNow() + kPatience, kLimit);
    ASSERT_FALSE(run) << row.program;
    EXPECT_EQ(run.error().code, row.error) << row.program;
    EXPECT_NE(run.error().description.find(row.program), std::string::npos) << run.error().description;
  }
}

}  // namespace
}  // namespace bramble
