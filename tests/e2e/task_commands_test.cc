// The commands that follow and steer the queue (list, wait, cancel, remove),
// run as the real tool against a temporary HOME. The stand-in worker plays
// the application where one must run; the test itself moves tasks along by
// writing their files, as the worker would.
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

namespace bramble {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::RunOptions;
using testing::RunResult;
using testing::ToolTest;

const Instant kMorning = Instant(std::chrono::seconds(1'781'600'000));  // 2026-06-16T08:53:20Z

std::string nthId(int n) {
  char text[40];
  std::snprintf(text, sizeof text, "%08X-0000-4000-8000-%012X", n, n);
  return text;
}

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

  /// A record as the worker would leave it; `minute` moves createdAt on.
  static CLITaskSnapshot record(const std::string& id, CLIAsyncTaskStatus status, int minute = 0) {
    CLITaskSnapshot r;
    r.id = *Uuid::parse(id);
    r.audioPath = "/audio/" + id + ".wav";
    r.language = "en";
    r.outputFormat = "txt";
    r.status = status;
    r.createdAt = kMorning + std::chrono::minutes(minute);
    r.updatedAt = r.createdAt;
    if (status != CLIAsyncTaskStatus::queued) {
      r.workerId = "host:1";
      r.startedAt = r.createdAt;
    }
    if (hasEnded(status)) r.finishedAt = r.createdAt + std::chrono::seconds(5);
    if (status == CLIAsyncTaskStatus::failed) {
      r.errorCode = "AUDIO_MISSING";
      r.errorDetail = "The audio file is gone.";
    }
    return r;
  }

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

  static std::vector<std::string> idsIn(const std::string& lines) {
    std::vector<std::string> ids;
    std::istringstream in(lines);
    for (std::string line; std::getline(in, line);) {
      auto decoded = decodeTaskRecord(line);
      ids.push_back(decoded ? decoded->id.toString() : "<" + line + ">");
    }
    return ids;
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

TEST_F(TaskCommandsTest, ListsOldestFirstWithTiesInEnqueueOrder) {
  // Same createdAt second for three of them: the file's modification time
  // (when it was enqueued) decides, then the identifier.
  store(record(nthId(1), CLIAsyncTaskStatus::queued, 1), 3'000);
  store(record(nthId(2), CLIAsyncTaskStatus::succeeded, 0), 9'000);
  store(record(nthId(3), CLIAsyncTaskStatus::running, 1), 2'000);
  store(record(nthId(4), CLIAsyncTaskStatus::failed, 1), 3'000);
  store(record(nthId(5), CLIAsyncTaskStatus::cancelled, 2), 1'000);
  const RunResult all = tool({"--list-tasks"});
  EXPECT_EQ(all.status, 0) << all.err;
  EXPECT_EQ(all.err, "");
  EXPECT_EQ(idsIn(all.out), (std::vector<std::string>{nthId(2), nthId(3), nthId(1), nthId(4), nthId(5)}));

  // Each line is exactly what --task-status prints for the task.
  std::istringstream lines(all.out);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_EQ(tool({"--task-status", decodeTaskRecord(line)->id.toString()}).out, line + "\n");
  }
}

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

TEST_F(TaskCommandsTest, TheStatusFilterKeepsTheNamedStates) {
  const std::vector<CLIAsyncTaskStatus> states(kAllTaskStatuses.begin(), kAllTaskStatuses.end());
  for (std::size_t i = 0; i < states.size(); ++i) store(record(nthId(int(i) + 1), states[i], int(i)));
  struct Case {
    std::string filter;
    std::vector<int> expected;  // nthId numbers
  };
  for (const Case& c : {
           Case{"succeeded", {4}},
           Case{" queued , running,summarizing ", {1, 2, 3}},
           Case{"failed,cancelled,failed", {5, 6}},
       }) {
    std::vector<std::string> expected;
    for (int n : c.expected) expected.push_back(nthId(n));
    const RunResult result = tool({"--list-tasks", "--status", c.filter});
    EXPECT_EQ(result.status, 0) << c.filter << result.err;
    EXPECT_EQ(idsIn(result.out), expected) << c.filter;
  }
}

TEST_F(TaskCommandsTest, AnUnreadableTaskFileIsLeftOutWithAWarning) {
  store(record(nthId(1), CLIAsyncTaskStatus::queued, 0));
  store(record(nthId(3), CLIAsyncTaskStatus::queued, 2));
  testing::writeFile(taskFile(nthId(2)), "{\"id\":");
  // Not task files at all: passed over without a word.
  testing::writeFile(tasksDirectory() + "/." + nthId(4) + ".json.tmp-abcdefgh", "partial");
  testing::writeFile(tasksDirectory() + "/notes.txt", "mine");
  fs::create_directories(tasksDirectory() + "/" + nthId(5) + ".json");

  const RunResult result = tool({"--list-tasks"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(idsIn(result.out), (std::vector<std::string>{nthId(1), nthId(3)}));
  EXPECT_TRUE(result.err.starts_with("Warning: " + nthId(2) + ".json: The task file is not a valid task record"))
      << result.err;
  EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
}

TEST_F(TaskCommandsTest, AnEmptyStoreListsNothing) {
  for (int pass = 0; pass < 2; ++pass) {  // no container at all, then an empty tasks directory
    const RunResult result = tool({"--list-tasks"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    fs::create_directories(tasksDirectory());
  }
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
  store(record(id, CLIAsyncTaskStatus::running));
  ChildProcess wait({BRAMBLE_CLI_BINARY, "--wait-task", id, "--app-bundle", bundle}, workerOptions());
  // No worker ran: the wait started one, as an enqueue would, and now sleeps.
  ASSERT_TRUE(workerStarted());
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(wait.running());

  const CLITaskSnapshot final = record(id, GetParam().final);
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

TEST_F(TaskCommandsTest, AWaitThatCannotEndReportsWhy) {
  const std::string id = nthId(7);
  store(record(id, CLIAsyncTaskStatus::queued));
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::string err;
  };
  for (const Case& c : {
           Case{"timeout",
                {"--wait-task", id, "--timeout", "0.3", "--app-bundle", bundle},
                "Error: WAIT_TIMED_OUT\nThe task is still queued after 0.3 seconds.\n"},
           Case{"no such task",
                {"--wait-task", nthId(8), "--app-bundle", bundle},
                "Error: TASK_NOT_FOUND\nNo task exists for the provided task id.\n"},
           Case{"no worker to be found",
                {"--wait-task", id, "--app-bundle", "/nonexistent"},
                "Error: WORKER_LAUNCH_FAILED\nUnable to locate Bramble.app. Pass --app-bundle <path> or set "
                "BRAMBLE_APP_PATH.\n"},
       }) {
    const RunResult result = tool(c.arguments, workerOptions());
    EXPECT_EQ(result.out, "") << c.name;
    EXPECT_EQ(result.err, c.err) << c.name;
    EXPECT_EQ(result.status, 1) << c.name;
  }
}

TEST_F(TaskCommandsTest, ATaskRemovedWhileWaitedForIsNotFound) {
  const std::string id = nthId(7);
  store(record(id, CLIAsyncTaskStatus::running));
  ChildProcess wait({BRAMBLE_CLI_BINARY, "--wait-task", id, "--app-bundle", bundle}, workerOptions());
  ASSERT_TRUE(workerStarted());
  fs::remove(taskFile(id));
  const RunResult result = wait.wait();
  EXPECT_EQ(result.err, "Error: TASK_NOT_FOUND\nNo task exists for the provided task id.\n");
  EXPECT_EQ(result.status, 1);
}

// --- --cancel-task -------------------------------------------------------

TEST_F(TaskCommandsTest, CancellingAnUnfinishedTaskEndsItsRecordAndKeepsItsPlace) {
  for (const CLIAsyncTaskStatus state :
       {CLIAsyncTaskStatus::queued, CLIAsyncTaskStatus::running, CLIAsyncTaskStatus::summarizing}) {
    const std::string id = nthId(static_cast<int>(state) + 1);
    store(record(id, state), 5'000);
    const RunResult result = tool({"--cancel-task", id});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    const auto printed = decodeTaskRecord(result.out);
    ASSERT_TRUE(printed) << result.out;
    EXPECT_EQ(printed->status, CLIAsyncTaskStatus::cancelled);
    ASSERT_TRUE(printed->finishedAt);
    EXPECT_EQ(printed->updatedAt, *printed->finishedAt);
    EXPECT_GT(printed->updatedAt, kMorning);
    // What was printed is what is stored, and the file still says when the
    // task was enqueued.
    EXPECT_EQ(tool({"--task-status", id}).out, result.out);
    struct stat info {};
    ASSERT_EQ(::stat(taskFile(id).c_str(), &info), 0);
    EXPECT_EQ(info.st_mtim.tv_sec, 0);
    EXPECT_EQ(info.st_mtim.tv_nsec, 5'000);
  }
}

TEST_F(TaskCommandsTest, AnEndedTaskCannotBeCancelled) {
  for (const CLIAsyncTaskStatus state :
       {CLIAsyncTaskStatus::succeeded, CLIAsyncTaskStatus::failed, CLIAsyncTaskStatus::cancelled}) {
    const std::string id = nthId(static_cast<int>(state) + 1);
    store(record(id, state));
    const std::string before = testing::readFile(taskFile(id));
    const RunResult result = tool({"--cancel-task", id});
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "Error: TASK_ALREADY_FINISHED\nThe task has already ended with the status " +
                              std::string(statusText(state)) + ".\n");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(testing::readFile(taskFile(id)), before);
  }
  EXPECT_EQ(tool({"--cancel-task", nthId(9)}).err, "Error: TASK_NOT_FOUND\nNo task exists for the provided task id.\n");
}

// --- --remove-task -------------------------------------------------------

TEST_F(TaskCommandsTest, RemovingAnEndedTaskTakesItsOutputsInsideTheContainerOnly) {
  const std::string outputs = container() + "/CLITranscriptions";
  const std::string elsewhere = home.path() + "/Documents/keep.txt";
  testing::writeFile(elsewhere, "mine");
  testing::writeFile(outputs + "/other.txt", "another task's");

  CLITaskSnapshot done = record(nthId(1), CLIAsyncTaskStatus::succeeded);
  done.transcriptPath = outputs + "/" + nthId(1) + ".txt";
  done.summaryPath = outputs + "/" + nthId(1) + "-summary.txt";
  testing::writeFile(*done.transcriptPath, "words");
  testing::writeFile(*done.summaryPath, "fewer words");
  store(done);

  CLITaskSnapshot strayPaths = record(nthId(2), CLIAsyncTaskStatus::failed);
  strayPaths.transcriptPath = elsewhere;
  strayPaths.summaryPath = outputs + "/../CLITranscriptions/other.txt";
  store(strayPaths);

  EXPECT_EQ(tool({"--remove-task", nthId(1)}).out, "REMOVED=" + nthId(1) + "\n");
  EXPECT_FALSE(fs::exists(taskFile(nthId(1))));
  EXPECT_FALSE(fs::exists(*done.transcriptPath));
  EXPECT_FALSE(fs::exists(*done.summaryPath));

  const RunResult stray = tool({"--remove-task", nthId(2)});
  EXPECT_EQ(stray.out, "REMOVED=" + nthId(2) + "\n");
  EXPECT_EQ(stray.status, 0);
  EXPECT_FALSE(fs::exists(taskFile(nthId(2))));
  EXPECT_TRUE(fs::exists(elsewhere));
  EXPECT_TRUE(fs::exists(outputs + "/other.txt"));

  // Gone now: a second removal finds nothing.
  EXPECT_EQ(tool({"--remove-task", nthId(1)}).err, "Error: TASK_NOT_FOUND\nNo task exists for the provided task id.\n");
}

TEST_F(TaskCommandsTest, AnUnfinishedTaskIsNotRemoved) {
  CLITaskSnapshot running = record(nthId(1), CLIAsyncTaskStatus::summarizing);
  running.transcriptPath = container() + "/CLITranscriptions/" + nthId(1) + ".txt";
  testing::writeFile(*running.transcriptPath, "words");
  store(running);
  const RunResult result = tool({"--remove-task", nthId(1)});
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            "Error: TASK_NOT_FINISHED\nThe task is still summarizing; cancel it or wait for it to end first.\n");
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(fs::exists(taskFile(nthId(1))));
  EXPECT_TRUE(fs::exists(*running.transcriptPath));
}

}  // namespace
}  // namespace bramble
