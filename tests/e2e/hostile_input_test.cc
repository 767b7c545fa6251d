// Files and limits that once made the tool hang, crash or leave debris: each
// must end in the command's own error, at once, with nothing left behind.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e_fixture.h"

namespace bramble {
namespace {

namespace fs = std::filesystem;
using testing::RunResult;

constexpr const char* kId = "0F8FAD5B-D9CB-469F-A165-70867728950E";

class HostileInputTest : public testing::ToolTest {
 public:
  std::string taskFile() const { return tasksDirectory() + "/" + kId + ".json"; }
  std::string homePath() const { return home.path(); }

  /// Runs the tool; one that has not ended after a minute is killed, which
  /// fails the test instead of hanging the suite.
  RunResult runBounded(const std::vector<std::string>& argv) const {
    testing::ChildProcess child(argv, options());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (child.running() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const bool hung = child.running();
    if (hung) ::kill(child.pid(), SIGKILL);
    RunResult result = child.wait();
    EXPECT_FALSE(hung) << "the tool did not end";
    return result;
  }

  std::vector<std::string> status() const { return {BRAMBLE_CLI_BINARY, "--task-status", kId}; }

  /// Entries of the tasks directory.
  std::vector<std::string> taskEntries() const {
    std::vector<std::string> names;
    if (!fs::is_directory(tasksDirectory())) return names;
    for (const auto& entry : fs::directory_iterator(tasksDirectory())) names.push_back(entry.path().filename());
    return names;
  }
};

struct Fault {
  const char* name;
  /// Sets the scene and gives the tool's arguments.
  std::function<std::vector<std::string>(HostileInputTest&)> prepare;
  std::string code;
  /// How the message starts and ends; "{task}" stands for the task file's
  /// path, "{tasks}" for the tasks directory.
  std::string message;
  std::string messageEnd = "";
};

void PrintTo(const Fault& fault, std::ostream* out) { *out << fault.name; }

class HostileInputFaultTest : public HostileInputTest, public ::testing::WithParamInterface<Fault> {};

TEST_P(HostileInputFaultTest, EndsInTheCommandsErrorAtOnce) {
  fs::create_directories(tasksDirectory());
  const std::vector<std::string> arguments = GetParam().prepare(*this);
  const RunResult result = runBounded(arguments);

  std::string message = GetParam().message;
  if (auto at = message.find("{task}"); at != std::string::npos) message.replace(at, 6, taskFile());
  if (auto at = message.find("{tasks}"); at != std::string::npos) message.replace(at, 7, tasksDirectory());
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_TRUE(result.err.starts_with("Error: " + GetParam().code + "\n" + message)) << result.err;
  EXPECT_TRUE(result.err.ends_with(GetParam().messageEnd + "\n")) << result.err;
  // The store lock was let go: a status query right after does not wait.
  EXPECT_NE(runBounded({BRAMBLE_CLI_BINARY, "--task-status", "11111111-2222-4333-8444-555555555555"}).status, -1);
  for (const std::string& name : taskEntries()) {
    EXPECT_FALSE(name.starts_with(".")) << "a temporary was left: " << name;
  }
}

std::vector<std::string> fifoAtTask(HostileInputTest& test) {
  EXPECT_EQ(::mkfifo(test.taskFile().c_str(), 0600), 0);
  return test.status();
}

std::vector<std::string> linkAtTask(HostileInputTest& test, const std::string& target) {
  fs::create_symlink(target, test.taskFile());
  return test.status();
}

INSTANTIATE_TEST_SUITE_P(
    Faults, HostileInputFaultTest,
    ::testing::Values(
        // Opening a FIFO for reading waits for a writer, for ever, while the
        // store lock is held.
        Fault{"FifoAtTheTaskPath", fifoAtTask, "TASK_READ_FAILED", "cannot read file {task}: not a regular file"},
        Fault{"LinkToAFifo",
              [](HostileInputTest& test) {
                const std::string fifo = test.homePath() + "/fifo";
                EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
                return linkAtTask(test, fifo);
              },
              "TASK_READ_FAILED", "cannot read file {task}: not a regular file"},
        // A device reads without end until memory runs out.
        Fault{"LinkToAnEndlessDevice", [](HostileInputTest& test) { return linkAtTask(test, "/dev/zero"); },
              "TASK_READ_FAILED", "cannot read file {task}: not a regular file"},
        // A terabyte that takes no disk space: refused by its size, never
        // read or allocated.
        Fault{"HugeSparseTaskFile",
              [](HostileInputTest& test) {
                const int file = ::open(test.taskFile().c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
                EXPECT_GE(file, 0);
                EXPECT_EQ(::ftruncate(file, off_t{1} << 40), 0);
                ::close(file);
                return test.status();
              },
              "TASK_READ_FAILED", "cannot read file {task}: File too large"},
        Fault{"TaskFileJustOverTheLimit",
              [](HostileInputTest& test) {
                testing::writeFile(test.taskFile(), "{\"id\":\"" + std::string(1024 * 1024, ' ') + "\"}");
                return test.status();
              },
              "TASK_READ_FAILED", "cannot read file {task}: File too large"},
        // Past a file-size limit the write must fail as a write, not end the
        // tool by signal with its temporary left behind.
        Fault{"FileSizeLimitDuringEnqueue",
              [](HostileInputTest& test) {
                const std::string audio = test.homePath() + "/clip.wav";
                testing::writeFile(audio, testing::silentWav());
                return std::vector<std::string>{"/bin/sh",
                                                "-c",
                                                "ulimit -f 0 && exec \"$0\" \"$@\"",
                                                BRAMBLE_CLI_BINARY,
                                                "--enqueue-transcription",
                                                "--audio",
                                                audio,
                                                "--language",
                                                "en",
                                                "--app-bundle",
                                                "/nonexistent"};
              },
              "TASK_CREATE_FAILED", "cannot write file {tasks}/", ": File too large"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HostileInputTest, AColdBurstOfEnqueuesStartsOneWorker) {
  const std::string audio = home.path() + "/clip.wav";
  testing::writeFile(audio, testing::silentWav());
  const std::string bundle = home.path() + "/Apps/Test.app";
  testing::makeTestBundle(bundle, "com.bramble.burst." + std::to_string(::getpid()) + "." +
                                      std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  const std::string starts = home.path() + "/worker-starts.txt";
  testing::RunOptions o = options();
  o.set["BRAMBLE_TEST_WORKER_RECORD"] = home.path() + "/worker-record.txt";
  o.set["BRAMBLE_TEST_WORKER_SECONDS"] = "60";
  o.set["BRAMBLE_TEST_WORKER_STARTS"] = starts;

  constexpr int kClients = 6;
  std::vector<std::unique_ptr<testing::ChildProcess>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<testing::ChildProcess>(
        std::vector<std::string>{BRAMBLE_CLI_BINARY, "--enqueue-transcription", "--audio", audio, "--language", "en",
                                 "--app-bundle", bundle},
        o));
  }
  for (auto& client : clients) {
    const RunResult result = client->wait();
    EXPECT_EQ(result.status, 0) << result.err;
  }

  std::vector<int> started;
  {
    std::ifstream in(starts);
    for (std::string word; in >> word;) {
      if (word != "start") started.push_back(std::stoi(word));
    }
  }
  for (int pid : started) ::kill(pid, SIGKILL);
  EXPECT_EQ(started.size(), 1u) << "one burst, one worker";
}

}  // namespace
}  // namespace bramble
