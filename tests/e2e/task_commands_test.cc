// The commands that follow and steer the queue (list, wait, cancel, remove),
// run as the real tool against a temporary HOME, where a process is the
// point: real file times, a real change watch, a launched worker. What each
// command says in each case is checked in this process (tests/cli). The
// stand-in worker plays the application where one must run; the test itself
// moves tasks along by writing their files, as the worker would.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include "e2e/e2e_fixture.h"
#include "model/task_json.h"
#include "support/task_records.h"

namespace bramble {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::RunOptions;
using testing::RunResult;
using testing::ToolTest;

using testing::idsIn;
using testing::nthId;
using testing::taskRecord;

class TaskCommandsTest : public ToolTest {
 protected:
  void SetUp() override {
    bundle = home.path() + "/Apps/Test.app";
    workerRecord = home.path() + "/worker-record.txt";
    std::random_device random;
    const std::string identifier = "com.bramble.test." + std::to_string(random()) + std::to_string(random());
    testing::writeFile(bundle + "/Contents/Info.plist",
                       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>\n"
                       "<key>CFBundleIdentifier</key><string>" +
                           identifier +
                           "</string>\n"
                           "<key>CFBundleExecutable</key><string>Bramble</string>\n</dict></plist>\n");
    fs::create_directories(bundle + "/Contents/MacOS");
    fs::copy_file(BRAMBLE_TEST_WORKER, bundle + "/Contents/MacOS/Bramble");
  }

  void TearDown() override {
    // A stand-in that a wait launched stays for a while; stop it.
    std::ifstream in(workerRecord);
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("pid ")) ::kill(std::stoi(line.substr(4)), SIGKILL);
    }
  }

  RunOptions workerOptions() const {
    RunOptions o = options();
    o.set["BRAMBLE_TEST_WORKER_RECORD"] = workerRecord;
    o.set["BRAMBLE_TEST_WORKER_SECONDS"] = "60";
    return o;
  }

  std::string taskFile(const std::string& id) const { return tasksDirectory() + "/" + id + ".json"; }

  /// Writes the task file; `enqueuedNs`, when given, becomes its
  /// modification time (the moment it was enqueued).
  void store(const CLITaskSnapshot& r, std::optional<std::int64_t> enqueuedNs = std::nullopt) const {
    const std::string file = taskFile(r.id.toString());
    testing::writeFile(file + ".tmp", *makeTaskFileEncoder().encode(r));
    if (enqueuedNs) {
      const timespec times[2] = {{0, UTIME_OMIT}, {*enqueuedNs / 1'000'000'000, *enqueuedNs % 1'000'000'000}};
      ASSERT_EQ(::utimensat(AT_FDCWD, (file + ".tmp").c_str(), times, 0), 0);
    }
    fs::rename(file + ".tmp", file);
  }

  /// Until the stand-in worker has been started by the tool (at most 20 s).
  bool workerStarted() const {
    for (int i = 0; i < 2000 && !fs::exists(workerRecord); ++i) std::this_thread::sleep_for(10ms);
    return fs::exists(workerRecord);
  }

  std::string bundle;
  std::string workerRecord;
};

// --- --list-tasks -------------------------------------------------------

TEST_F(TaskCommandsTest, TasksEnqueuedInOneSecondAreListedInTheOrderTheyCameIn) {
  // One sample of 16-bit mono PCM: a WAV header is all an enqueue reads.
  const std::uint32_t header[] = {0x46464952, 38,    0x45564157,   0x20746d66, 16, 1 | 1 << 16,
                                  16000,      32000, 2 | 16 << 16, 0x61746164, 2};
  std::string wav(reinterpret_cast<const char*>(header), sizeof header);
  wav.append(2, '\0');
  testing::writeFile(home.path() + "/clip.wav", wav);

  std::vector<std::string> enqueued;
  for (int i = 0; i < 5; ++i) {
    const RunResult result = tool(
        {"--enqueue-transcription", "--audio", home.path() + "/clip.wav", "--language", "en", "--app-bundle", bundle},
        workerOptions());
    ASSERT_EQ(result.status, 0) << result.err;
    enqueued.push_back(result.out.substr(8, 36));
  }
  EXPECT_EQ(idsIn(tool({"--list-tasks"}).out), enqueued);
}

// --- --wait-task ---------------------------------------------------------

struct WaitCase {
  const char* name;
  CLIAsyncTaskStatus final;
  int status;
  std::string err;
};

void PrintTo(const WaitCase& c, std::ostream* out) { *out << c.name; }

class WaitTest : public TaskCommandsTest, public ::testing::WithParamInterface<WaitCase> {};

TEST_P(WaitTest, ReturnsWhenTheTaskEnds) {
  const std::string id = nthId(7);
  store(taskRecord(id, CLIAsyncTaskStatus::running));
  ChildProcess wait({BRAMBLE_CLI_BINARY, "--wait-task", id, "--app-bundle", bundle}, workerOptions());
  // No worker ran: the wait started one, as an enqueue would, and now sleeps.
  ASSERT_TRUE(workerStarted());
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(wait.running());

  const CLITaskSnapshot final = taskRecord(id, GetParam().final);
  store(final);
  const RunResult result = wait.wait();
  EXPECT_EQ(result.out, *makeStatusLineEncoder().encode(final) + "\n");
  EXPECT_EQ(result.err, GetParam().err);
  EXPECT_EQ(result.status, GetParam().status);
}

INSTANTIATE_TEST_SUITE_P(Outcomes, WaitTest,
                         ::testing::Values(WaitCase{"Succeeded", CLIAsyncTaskStatus::succeeded, 0, ""},
                                           WaitCase{"Failed", CLIAsyncTaskStatus::failed, 1,
                                                    "Error: TASK_FAILED\nAUDIO_MISSING: The audio file is gone.\n"},
                                           WaitCase{"Cancelled", CLIAsyncTaskStatus::cancelled, 1,
                                                    "Error: TASK_CANCELLED\nThe task was cancelled.\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TaskCommandsTest, ATaskRemovedWhileWaitedForIsNotFound) {
  const std::string id = nthId(7);
  store(taskRecord(id, CLIAsyncTaskStatus::running));
  ChildProcess wait({BRAMBLE_CLI_BINARY, "--wait-task", id, "--app-bundle", bundle}, workerOptions());
  ASSERT_TRUE(workerStarted());
  fs::remove(taskFile(id));
  const RunResult result = wait.wait();
  EXPECT_EQ(result.err, "Error: TASK_NOT_FOUND\nNo task exists for the provided task id.\n");
  EXPECT_EQ(result.status, 1);
}

TEST_F(TaskCommandsTest, ATaskCancelledThenRemovedKeepsItsPlaceUntilItGoes) {
  const std::string id = nthId(7);
  store(taskRecord(id, CLIAsyncTaskStatus::running), 5'000);
  const RunResult cancelled = tool({"--cancel-task", id});
  ASSERT_EQ(cancelled.status, 0) << cancelled.err;
  EXPECT_EQ(decodeTaskRecord(cancelled.out)->status, CLIAsyncTaskStatus::cancelled);
  EXPECT_EQ(tool({"--task-status", id}).out, cancelled.out);
  // The rewrite keeps the moment the task was enqueued as the file's time.
  struct stat info {};
  ASSERT_EQ(::stat(taskFile(id).c_str(), &info), 0);
  EXPECT_EQ(info.st_mtim.tv_sec, 0);
  EXPECT_EQ(info.st_mtim.tv_nsec, 5'000);

  const RunResult removed = tool({"--remove-task", id});
  EXPECT_EQ(removed.out, "REMOVED=" + id + "\n");
  EXPECT_EQ(removed.status, 0);
  EXPECT_FALSE(fs::exists(taskFile(id)));
}

}  // namespace
}  // namespace bramble
