// A worker that dies, and the tasks enqueued around its death: the real tool
// and worker, HOME a fresh temporary directory.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "end_to_end_fixture.h"
#include "support/process_runner.h"

namespace bramble::app {
namespace {

using namespace std::chrono_literals;
using bramble::testing::RunOptions;
using bramble::testing::RunResult;
namespace fs = std::filesystem;

class WorkerDeath : public testing::EndToEndTest {
 protected:
  RunOptions workerOptions() const {
    RunOptions o = options();
    // Long enough that a worker waits for its kill, short enough that the
    // last one leaves soon after the last task.
    o.set["BRAMBLE_WORKER_IDLE_SECONDS"] = "3";
    o.set["BRAMBLE_WORKER_CONCURRENCY"] = "1";
    return o;
  }

  std::string enqueue(const std::string& audio) {
    const RunResult result = bramble::testing::run(
        {privateTool(), "--enqueue-transcription", "--audio", audio, "--language", "en-US"}, workerOptions());
    EXPECT_EQ(result.status, 0) << result.err;
    return result.out.size() > 8 ? result.out.substr(8, 36) : "";
  }

  /// The process of the worker that started last, while it runs this test's
  /// worker executable; none when it is gone or never came.
  std::optional<pid_t> runningWorker() {
    static const std::regex started(R"(worker \S+:(\d+) started)");
    const std::string log = workerLog();
    std::optional<pid_t> last;
    for (std::sregex_iterator it(log.begin(), log.end(), started), end; it != end; ++it) {
      last = static_cast<pid_t>(std::stol((*it)[1]));
    }
    if (!last) return std::nullopt;
    std::error_code error;
    if (fs::read_symlink("/proc/" + std::to_string(*last) + "/exe", error) != fs::path(privateWorker())) {
      return std::nullopt;
    }
    return last;
  }

  /// A worker other than `previous` runs, within `limit`; once it does, it
  /// is given up to `limit` again to load its speech model (a worker at work,
  /// whose death takes a while as it gives back its memory).
  std::optional<pid_t> newWorker(std::optional<pid_t> previous, std::chrono::seconds limit) {
    std::optional<pid_t> found;
    testing::eventually(
        [&] {
          found = runningWorker();
          return found && found != previous;
        },
        limit);
    if (!found || found == previous) return std::nullopt;
    testing::eventually(
        [&] {
          const std::string log = workerLog();
          const std::size_t started = log.rfind(":" + std::to_string(*found) + " started");
          return started != std::string::npos && log.find("speech model", started) != std::string::npos;
        },
        limit);
    return found;
  }
};

TEST_F(WorkerDeath, ATaskEnqueuedAsTheWorkerIsKilledIsTakenUp) {
  const std::string audio = testing::librivoxClip("0880");
  std::vector<std::string> ids{enqueue(audio)};
  constexpr int kRounds = 30;
  int kills = 0;
  int enqueuesLeftWithoutAWorker = 0;
  std::optional<pid_t> worker = newWorker(std::nullopt, 30s);
  for (int round = 0; round < kRounds; ++round) {
    if (!worker) {
      ++enqueuesLeftWithoutAWorker;
      ids.push_back(enqueue(audio));
      worker = newWorker(std::nullopt, 30s);
      continue;
    }
    // The worker is at work on a task, its model loaded, when it dies, and
    // the next task comes at once.
    if (::kill(*worker, SIGKILL) == 0) ++kills;
    ids.push_back(enqueue(audio));
    const std::optional<pid_t> killed = worker;
    worker = newWorker(killed, 15s);
  }

  // Nothing else starts a worker from here on: every task must end by
  // itself, the killed workers' tasks as interrupted.
  int ended = 0;
  for (const std::string& id : ids) {
    std::optional<CLITaskSnapshot> record;
    testing::eventually(
        [&] {
          record = status(id);
          return record && hasEnded(record->status);
        },
        180s);
    if (record && hasEnded(record->status)) ++ended;
    EXPECT_TRUE(record && (record->status == CLIAsyncTaskStatus::succeeded ||
                           record->errorCode.value_or("") == "WORKER_INTERRUPTED"))
        << id << ": " << (record ? std::string(statusText(record->status)) : "unreadable");
  }
  std::printf("[ worker death ] %d rounds, %d kills, %zu tasks, %d ended, %d enqueues left without a worker\n", kRounds,
              kills, ids.size(), ended, enqueuesLeftWithoutAWorker);
  EXPECT_EQ(enqueuesLeftWithoutAWorker, 0) << workerLog();
  EXPECT_EQ(ended, static_cast<int>(ids.size())) << workerLog();
}

TEST_F(WorkerDeath, AnotherUsersProcessHoldingTheWorkerLockDoesNotKeepTheQueueFromRunning) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can start a process of another user";
  // A worker of an older version, started by root with this user's HOME,
  // holds the lock: as a process of another user it serves none of this
  // user's tasks.
  fs::create_directories(container());
  const std::string lock = container() + "/bramble-worker.lock";
  bramble::testing::LockHoldingChild holder(lock, /*becomeUser=*/65534);
  ASSERT_TRUE(holder.holding());

  const std::string id = enqueue(testing::librivoxClip("0880"));
  std::optional<CLITaskSnapshot> record;
  testing::eventually(
      [&] {
        record = status(id);
        return record && hasEnded(record->status);
      },
      180s);
  holder.kill();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->status, CLIAsyncTaskStatus::succeeded) << workerLog();
  EXPECT_NE(workerLog().find("held by another user's process"), std::string::npos) << workerLog();
}

}  // namespace
}  // namespace bramble::app
