// The queue commands against the real worker: cancelling a task that runs,
// waiting through a killed worker, and the progress line on a terminal.
// HOME is a fresh temporary directory in every test.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "end_to_end_fixture.h"
#include "model/task_json.h"
#include "support/process_runner.h"

namespace bramble::app {
namespace {

using namespace std::chrono_literals;
using bramble::testing::ChildProcess;
using bramble::testing::RunResult;
using testing::eventually;
namespace fs = std::filesystem;

class TaskCommandsEndToEnd : public testing::EndToEndTest {
 protected:
  void SetUp() override { tool = privateTool(); }

  std::string progressFile(const std::string& id) const { return container() + "/CLIProgress/" + id + ".progress"; }

  RunResult run(std::vector<std::string> arguments) const {
    arguments.insert(arguments.begin(), tool);
    return bramble::testing::run(arguments, options());
  }

  /// About 74 seconds of speech: the five recordings three times over, so a
  /// task runs long enough to be watched, cancelled or interrupted.
  std::string longRecording() const {
    std::string samples;
    for (int round = 0; round < 3; ++round) {
      for (const char* clip : {"0870", "0880", "0890", "0920", "0930"}) {
        samples += bramble::testing::readFile(testing::librivoxClip(clip)).substr(44);  // canonical header
      }
    }
    std::string wav = bramble::testing::readFile(testing::librivoxClip("0870")).substr(0, 44);
    const auto put32 = [&wav](std::size_t at, std::uint32_t value) {
      for (int i = 0; i < 4; ++i) wav[at + i] = static_cast<char>(value >> (8 * i));
    };
    put32(4, static_cast<std::uint32_t>(36 + samples.size()));
    put32(40, static_cast<std::uint32_t>(samples.size()));
    const std::string path = home.path() + "/long.wav";
    bramble::testing::writeFile(path, wav + samples);
    return path;
  }

  /// Enqueues the long recording; the tool starts the worker.
  std::string enqueueLong() const {
    const RunResult result = run({"--enqueue-transcription", "--audio", longRecording(), "--language", "en-US"});
    EXPECT_EQ(result.status, 0) << result.err;
    return result.out.size() >= 44 ? result.out.substr(8, 36) : "";
  }

  /// Until the worker reports progress on the task: it is well into the work.
  bool progressShows(const std::string& id) const {
    return eventually([&] { return fs::exists(progressFile(id)); }, 120s);
  }

  std::string tool;
};

TEST_F(TaskCommandsEndToEnd, ARunningTaskThatIsCancelledStopsAndLeavesNoOutput) {
  const std::string id = enqueueLong();
  ASSERT_TRUE(progressShows(id)) << workerLog();

  const RunResult cancelled = run({"--cancel-task", id});
  ASSERT_EQ(cancelled.status, 0) << cancelled.err;
  EXPECT_EQ(decodeTaskRecord(cancelled.out)->status, CLIAsyncTaskStatus::cancelled);
  // The worker notices at its next look at the record (several a second,
  // within an utterance too), stops, and its report of the work in progress
  // goes with it. How soon is measured in bench/cancel_bench, not here.
  ASSERT_TRUE(eventually([&] { return workerLog().find("task " + id + ": stopped") != std::string::npos; }, 60s))
      << workerLog();
  EXPECT_FALSE(fs::exists(progressFile(id)));

  const auto record = status(id);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->status, CLIAsyncTaskStatus::cancelled);
  EXPECT_FALSE(record->transcriptPath);
  for (const auto& entry : fs::directory_iterator(container() + "/CLITranscriptions")) {
    ADD_FAILURE() << "left behind: " << entry.path();
  }
}

TEST_F(TaskCommandsEndToEnd, AQueuedTaskThatIsCancelledNeverRuns) {
  // Stored by hand, so that no worker can take it before the cancel.
  CLITaskSnapshot queued;
  queued.id = *Uuid::parse("0D0D0D0D-1111-4222-8333-444444444444");
  queued.audioPath = testing::librivoxClip("0880");
  queued.language = "en-US";
  queued.outputFormat = "txt";
  queued.createdAt = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  queued.updatedAt = queued.createdAt;
  const std::string id = queued.id.toString();
  bramble::testing::writeFile(container() + "/CLITasks/" + id + ".json", *makeTaskFileEncoder().encode(queued));
  ASSERT_EQ(run({"--cancel-task", id}).status, 0);

  ChildProcess worker({privateWorker(), "--worker"}, options());
  ASSERT_TRUE(eventually([&] { return !worker.running(); }, 60s)) << workerLog();
  const auto record = status(id);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->status, CLIAsyncTaskStatus::cancelled);
  EXPECT_FALSE(record->startedAt);
  EXPECT_EQ(workerLog().find("claimed task " + id), std::string::npos) << workerLog();
}

TEST_F(TaskCommandsEndToEnd, AWaitOutlivesAKilledWorker) {
  const std::string id = enqueueLong();
  ASSERT_TRUE(progressShows(id)) << workerLog();
  const auto running = status(id);
  ASSERT_TRUE(running && running->workerId);
  const pid_t worker = static_cast<pid_t>(std::stol(running->workerId->substr(running->workerId->rfind(':') + 1)));

  ChildProcess wait({tool, "--wait-task", id}, options());
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(wait.running());
  ASSERT_EQ(::kill(worker, SIGKILL), 0);

  // The wait starts a new worker, which ends the orphaned task.
  ASSERT_TRUE(eventually([&] { return !wait.running(); }, 60s)) << workerLog();
  const RunResult result = wait.wait();
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(result.err.starts_with("Error: TASK_FAILED\nWORKER_INTERRUPTED: ")) << result.err;
  const auto printed = decodeTaskRecord(result.out);
  ASSERT_TRUE(printed) << result.out;
  EXPECT_EQ(printed->status, CLIAsyncTaskStatus::failed);
  EXPECT_EQ(printed->errorCode, "WORKER_INTERRUPTED");
}

TEST_F(TaskCommandsEndToEnd, OnATerminalTheWaitShowsTheShareDone) {
  const std::string id = enqueueLong();
  // Standard error on a pseudo-terminal, standard output on a pipe.
  const char* withTerminal = R"(
import os, pty, subprocess, sys
master, slave = pty.openpty()
child = subprocess.Popen(sys.argv[1:], stdin=subprocess.DEVNULL, stderr=slave)
os.close(slave)
drawn = b""
while True:
    try:
        chunk = os.read(master, 4096)
    except OSError:
        break
    if not chunk:
        break
    drawn += chunk
sys.stderr.buffer.write(drawn)
sys.exit(child.wait())
)";
  ChildProcess onTerminal({"/usr/bin/python3", "-c", withTerminal, tool, "--wait-task", id}, options());
  ChildProcess redirected({tool, "--wait-task", id}, options());

  const RunResult drawn = onTerminal.wait();
  EXPECT_EQ(drawn.status, 0) << drawn.err;
  EXPECT_EQ(decodeTaskRecord(drawn.out)->status, CLIAsyncTaskStatus::succeeded) << drawn.out;
  std::set<std::string> percentages;
  const std::regex share(R"(running  (\d+) %  \d\d:\d\d of 01:1\d  waited \d\d:\d\d)");
  for (std::sregex_iterator it(drawn.err.begin(), drawn.err.end(), share), end; it != end; ++it) {
    percentages.insert((*it)[1]);
  }
  EXPECT_GE(percentages.size(), 2U) << drawn.err;
  EXPECT_TRUE(drawn.err.ends_with("\r\x1b[K")) << "the line is cleared at the end";

  const RunResult plain = redirected.wait();
  EXPECT_EQ(plain.status, 0);
  EXPECT_EQ(plain.err, "") << "nothing is drawn where no one watches";
  EXPECT_EQ(plain.out, drawn.out);
}

}  // namespace
}  // namespace bramble::app
