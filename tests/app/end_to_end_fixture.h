#pragma once

// The fixture of the tests that run the real tool and worker: a fresh HOME,
// a private copy of the bundle, and every worker the test saw start gone
// (or killed) at the end.
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <system_error>
#include <thread>

#include "app/queue/worker.h"
#include "app_test_support.h"
#include "model/task_json.h"
#include "support/process_runner.h"

namespace bramble::app::testing {

/// Waits for `condition` up to `limit`, looking every 20 ms.
template <class Condition>
bool eventually(Condition condition, std::chrono::steady_clock::duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class EndToEndTest : public ::testing::Test {
 protected:
  void TearDown() override { stopWorkers(); }

  std::string container() const { return home.path() + "/Library/Group Containers/group.com.bramble.shared"; }
  std::string configHome() const { return home.path() + "/config"; }
  std::string workerLog() const {
    return bramble::testing::readFile(container() + "/" + std::string(kWorkerLogFileName));
  }

  bramble::testing::RunOptions options() const {
    bramble::testing::RunOptions o;
    o.set["HOME"] = home.path();
    // Workers of these tests leave soon after their last task.
    o.set["BRAMBLE_WORKER_IDLE_SECONDS"] = "1";
    // The settings file is the test's own (none unless a test writes it).
    o.set["XDG_CONFIG_HOME"] = configHome();
    // The Whisper models are those of the fresh HOME: none unless a test
    // puts some there.
    o.unset = {
        "BRAMBLE_APP_PATH",          "BRAMBLE_WORKER_CONCURRENCY", "BRAMBLE_WORKER_WATCH", "BRAMBLE_SPEECH_MODEL_DIR",
        "BRAMBLE_WHISPER_MODEL_DIR", "BRAMBLE_WHISPER_MODEL",      "XDG_DATA_HOME"};
    o.workingDirectory = home.path();
    return o;
  }

  /// The record as `--task-status` prints it.
  std::optional<CLITaskSnapshot> status(const std::string& id) const {
    const bramble::testing::RunResult result =
        bramble::testing::run({BRAMBLE_CLI_BINARY, "--task-status", id}, options());
    if (result.status != 0) return std::nullopt;
    auto record = decodeTaskRecord(result.out);
    if (!record) return std::nullopt;
    return *record;
  }

  /// A copy of the built bundle under a bundle identifier of this test's
  /// own. The tool launches a worker only when no process of the bundle's
  /// identifier runs, on the whole machine: with the shared identifier, a
  /// worker of a test running in parallel (another HOME) would keep this
  /// test's tool from launching one.
  std::string privateBundle() {
    if (!privateBundle_.empty()) return privateBundle_;
    static int made = 0;
    namespace fs = std::filesystem;
    const std::string bundle = bundles.path() + "/Bramble.app";
    fs::create_directories(bundle + "/Contents/MacOS");
    fs::create_directories(bundle + "/Contents/Helpers");
    fs::copy_file(workerExecutable(), bundle + "/Contents/MacOS/Bramble");
    fs::copy_file(bundlePath() + "/Contents/Helpers/BrambleCLI", bundle + "/Contents/Helpers/BrambleCLI");
    std::string plist = bramble::testing::readFile(bundlePath() + "/Contents/Info.plist");
    const std::string identifier =
        "com.bramble.Bramble.test" + std::to_string(::getpid()) + "x" + std::to_string(++made);
    plist.replace(plist.find("com.bramble.Bramble"), std::string("com.bramble.Bramble").size(), identifier);
    bramble::testing::writeFile(bundle + "/Contents/Info.plist", plist);
    privateBundle_ = bundle;
    return bundle;
  }
  std::string privateTool() { return privateBundle() + "/Contents/Helpers/BrambleCLI"; }
  std::string privateWorker() { return privateBundle() + "/Contents/MacOS/Bramble"; }

  /// Stops every worker this test's container saw start: they leave by
  /// themselves after an idle second; one that does not is killed. Only
  /// processes that still run one of the worker executables are touched.
  void stopWorkers() {
    namespace fs = std::filesystem;
    const std::regex started(R"(worker \S+:(\d+) started)");
    const std::string log = workerLog();
    std::set<pid_t> pids;
    for (std::sregex_iterator it(log.begin(), log.end(), started), end; it != end; ++it) {
      pids.insert(static_cast<pid_t>(std::stol((*it)[1])));
    }
    const auto ours = [this](pid_t pid) {
      std::error_code error;
      const fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
      if (error) return false;
      return exe == fs::path(workerExecutable()) ||
             (!privateBundle_.empty() && exe == fs::path(privateBundle_ + "/Contents/MacOS/Bramble"));
    };
    for (const pid_t pid : pids) {
      if (!eventually([&] { return !ours(pid); }, std::chrono::seconds(20))) {
        ADD_FAILURE() << "worker " << pid << " was still running";
        ::kill(pid, SIGKILL);
      }
    }
  }

  bramble::testing::TemporaryDirectory home;
  bramble::testing::TemporaryDirectory bundles;

 private:
  std::string privateBundle_;
};

}  // namespace bramble::app::testing
