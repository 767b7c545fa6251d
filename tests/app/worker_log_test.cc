// The worker's log on a real file system: it stays bounded while a worker
// runs, follows itself across rotations, and names the signal of a crash.
#include "app/process/worker_log.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <regex>

#include "platform/posix_platform_services.h"
#include "support/process_runner.h"

namespace bramble::app {
namespace {

using bramble::testing::readFile;

// Gives -1 when stat fails, so the tests can tell a file that does not exist from an empty one,
// whose size is 0.
long sizeOf(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 ? static_cast<long>(status.st_size) : -1;
}

class WorkerLogTest : public ::testing::Test {
 protected:
  static constexpr long kLimit = 400;
  bramble::testing::TemporaryDirectory directory;
  PosixPlatformServices platform;
  // The members are initialised in the order they are declared: path needs directory, and old
  // needs path.
  const std::string path = directory.file("bramble-worker.log");
  const std::string old = path + ".1";
};

TEST_F(WorkerLogTest, RotatesWhileWritingKeepingOneOldFile) {
  WorkerLog log;
  ASSERT_TRUE(log.open(platform, path, kLimit));
  // With its newline a line takes at least 48 bytes, so 100 lines make at least 4800, many times
  // the limit of 400. The log therefore rotates repeatedly, and each rotation has to replace the
  // same ".1" file.
  for (int i = 0; i < 100; ++i) log.write("line " + std::to_string(i) + " " + std::string(40, 'x'));
  // Each file stops growing at the first line past the limit.
  EXPECT_GT(sizeOf(old), kLimit);
  EXPECT_LT(sizeOf(old), kLimit + 100);
  EXPECT_LE(sizeOf(path), kLimit + 100);
  EXPECT_EQ(sizeOf(path + ".2"), -1);
  // The newest lines, in order, across the two files.
  const std::string kept = readFile(old) + readFile(path);
  EXPECT_TRUE(kept.ends_with("line 99 " + std::string(40, 'x') + "\n")) << kept;
  EXPECT_LT(kept.find("line 95 "), kept.find("line 96 "));
}

TEST_F(WorkerLogTest, RedirectedDescriptorsFollowTheFreshFile) {
  WorkerLog log;
  ASSERT_TRUE(log.open(platform, path, kLimit));
  // Any open descriptor will do here. After redirect, the same number must lead to the log instead
  // of /dev/null.
  const int stray = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(stray, 0);
  log.redirect({stray});
  // Writes just until the first rotation. The bound of 100 turns a log that does not rotate into a
  // failed assertion below instead of an endless loop.
  for (int i = 0; sizeOf(old) == -1 && i < 100; ++i) log.write(std::string(60, 'x'));
  ASSERT_NE(sizeOf(old), -1);
  // Goes straight to the descriptor, past WorkerLog, as output of foreign code would. It can only
  // reach the fresh file if the rotation pointed the descriptor there again.
  ASSERT_EQ(::write(stray, "printed by a library\n", 21), 21);
  ::close(stray);
  EXPECT_NE(readFile(path).find("printed by a library"), std::string::npos);
  EXPECT_EQ(readFile(old).find("printed by a library"), std::string::npos);
}

TEST_F(WorkerLogTest, AWorkerWhoseFileWasMovedAsideDoesNotPushTheFreshOneAside) {
  // An old worker's last lines and a new worker's first ones share the log.
  WorkerLog older;
  WorkerLog newer;
  ASSERT_TRUE(older.open(platform, path, kLimit));
  ASSERT_TRUE(newer.open(platform, path, kLimit));
  // Both logs opened the same file, so once newer has rotated it, older still holds the file that
  // is now ".1".
  for (int i = 0; sizeOf(old) == -1 && i < 100; ++i) newer.write("newer " + std::string(60, 'x'));
  newer.write("newer after the rotation");
  // This line still lands in the moved file, which is past the limit. Afterwards older has to
  // reopen path rather than rotate: a second rename would put the fresh file over ".1" and lose
  // the lines there.
  older.write("older, into the file moved aside");
  older.write("older, into the fresh file");
  EXPECT_NE(readFile(path).find("newer after the rotation"), std::string::npos);
  EXPECT_NE(readFile(path).find("older, into the fresh file"), std::string::npos);
  EXPECT_NE(readFile(old).find("older, into the file moved aside"), std::string::npos);
  EXPECT_NE(readFile(old).find("newer xx"), std::string::npos) << "the moved-aside file was replaced";
}

TEST_F(WorkerLogTest, OpeningMovesAFullLogAside) {
  // 401 letters and a newline make 402 bytes, just over the limit. Finding exactly kLimit + 2 in
  // the old file shows that it was moved whole, before "fresh" was written.
  bramble::testing::writeFile(path, std::string(kLimit + 1, 'x') + "\n");
  WorkerLog log;
  ASSERT_TRUE(log.open(platform, path, kLimit));
  log.write("fresh");
  EXPECT_EQ(sizeOf(old), kLimit + 2);
  EXPECT_EQ(readFile(path).find('x'), std::string::npos);
}

std::string utcDate() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &utc);
  return text;
}

TEST_F(WorkerLogTest, ACrashWritesTheSignalThatEndedTheWorker) {
  // The date is taken on both sides of the crash, since the test may run across midnight UTC.
  const std::string before = utcDate();
  // The block runs in a child process, but its log file stays on disk for the parent to read.
  // KilledBySignal demands that the process still dies of SIGSEGV after the line is logged, not by
  // an ordinary exit.
  EXPECT_EXIT(
      {
        PosixPlatformServices system;
        WorkerLog log;
        (void)log.open(system, path, kLimit);
        log.write("working");
        log.logCrashes();
        ::raise(SIGSEGV);
      },
      ::testing::KilledBySignal(SIGSEGV), "");
  const std::string after = utcDate();
  const std::string text = readFile(path);
  std::smatch line;
  ASSERT_TRUE(std::regex_search(
      text, line, std::regex(R"((\d{4}-\d\d-\d\d)T\d\d:\d\d:\d\d\.\d{3}Z \[\d+\] worker stopped by SIGSEGV\n$)")))
      << text;
  EXPECT_TRUE(line[1] == before || line[1] == after) << text;
}

}  // namespace
}  // namespace bramble::app
