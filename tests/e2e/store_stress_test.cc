// The task store under load and under kills: many tools at once against one
// container, and tools killed at random moments of an enqueue.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e_fixture.h"
#include "model/task_json.h"

namespace bramble {
namespace {

namespace fs = std::filesystem;
using testing::RunResult;

constexpr std::string_view kTaskIdPrefix = "TASK_ID=";

/// A container with a stand-in worker already running for it, so that no
/// enqueue launches one.
class StoreStressTest : public testing::ToolTest {
 protected:
  void SetUp() override {
    audio = home.path() + "/clip.wav";
    testing::writeFile(audio, testing::silentWav());
    bundle = home.path() + "/Apps/Test.app";
    std::random_device random;
    testing::makeTestBundle(bundle, "com.bramble.stress." + std::to_string(random()) + std::to_string(random()));
    const std::string record = home.path() + "/worker-record.txt";
    testing::RunOptions o = options();
    o.set["BRAMBLE_TEST_WORKER_RECORD"] = record;
    o.set["BRAMBLE_TEST_WORKER_SECONDS"] = "600";
    worker = std::make_unique<testing::ChildProcess>(std::vector<std::string>{bundle + "/Contents/MacOS/Bramble"}, o);
    // Running once it has written its record: from then on it counts.
    for (int i = 0; i < 1000 && !fs::exists(record); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(record));
  }

  std::vector<std::string> enqueueArguments() const {
    return {
        BRAMBLE_CLI_BINARY, "--enqueue-transcription", "--audio", audio, "--language", "en", "--app-bundle", bundle};
  }

  /// Every entry of the tasks directory: task files and anything else.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    if (!fs::is_directory(tasksDirectory())) return names;
    for (const auto& entry : fs::directory_iterator(tasksDirectory())) names.push_back(entry.path().filename());
    return names;
  }

  static bool isTaskName(const std::string& name) {
    return name.size() == 41 && name.ends_with(".json") && Uuid::parse(name.substr(0, 36)).has_value();
  }

  std::string audio;
  std::string bundle;
  std::unique_ptr<testing::ChildProcess> worker;
};

TEST_F(StoreStressTest, ConcurrentEnqueuesAndStatusReadersSeeOnlyWholeTasks) {
  constexpr int kClients = 8;
  constexpr int kEnqueuesEach = 25;
  std::mutex mutex;
  std::vector<std::string> ids;
  std::vector<std::string> failures;
  std::atomic<int> clientsLeft = kClients;

  std::vector<std::thread> clients;
  for (int client = 0; client < kClients; ++client) {
    clients.emplace_back([&] {
      for (int i = 0; i < kEnqueuesEach; ++i) {
        const RunResult result = testing::run(enqueueArguments(), options());
        const std::lock_guard hold(mutex);
        if (result.status != 0 || !result.out.starts_with(kTaskIdPrefix) || result.out.size() != 45) {
          failures.push_back("enqueue: " + std::to_string(result.status) + " " + result.out + result.err);
        } else {
          ids.push_back(result.out.substr(kTaskIdPrefix.size(), 36));
        }
      }
      --clientsLeft;
    });
  }
  // Readers alongside: through the tool, under the lock, and straight from
  // the directory without it, as the application may read. Neither may ever
  // see a task file that is not whole.
  std::atomic<int> statusReads = 0;
  std::atomic<int> directReads = 0;
  std::vector<std::thread> readers;
  for (int reader = 0; reader < 2; ++reader) {
    readers.emplace_back([&, reader] {
      while (clientsLeft > 0) {
        std::string id;
        {
          const std::lock_guard hold(mutex);
          if (!ids.empty()) id = ids[static_cast<std::size_t>(statusReads + reader) % ids.size()];
        }
        if (reader == 0 && !id.empty()) {
          const RunResult result = testing::run({BRAMBLE_CLI_BINARY, "--task-status", id}, options());
          ++statusReads;
          if (result.status != 0 || result.out.find("\"status\":\"queued\"") == std::string::npos) {
            const std::lock_guard hold(mutex);
            failures.push_back("status " + id + ": " + result.out + result.err);
          }
        } else {
          for (const std::string& name : entries()) {
            if (!isTaskName(name)) continue;
            const std::string bytes = testing::readFile(tasksDirectory() + "/" + name);
            // A file may be gone between the listing and the read; an empty
            // read of a present file would be a torn one.
            if (bytes.empty() && !fs::exists(tasksDirectory() + "/" + name)) continue;
            ++directReads;
            if (!decodeTaskRecord(bytes)) {
              const std::lock_guard hold(mutex);
              failures.push_back("torn " + name + ": " + bytes);
            }
          }
        }
      }
    });
  }
  for (auto& client : clients) client.join();
  for (auto& reader : readers) reader.join();

  EXPECT_TRUE(failures.empty()) << failures.size() << " failures, first: " << failures.front();
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kClients * kEnqueuesEach));
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size()) << "identifiers are distinct";
  EXPECT_GT(statusReads, 0);
  EXPECT_GT(directReads, 0);

  const std::vector<std::string> names = entries();
  EXPECT_EQ(names.size(), ids.size()) << "no temporary and no stray file is left";
  for (const std::string& id : ids) {
    auto record = decodeTaskRecord(testing::readFile(tasksDirectory() + "/" + id + ".json"));
    ASSERT_TRUE(record.has_value()) << id;
    EXPECT_EQ(record->id.toString(), id);
    EXPECT_EQ(record->status, CLIAsyncTaskStatus::queued);
  }
}

TEST_F(StoreStressTest, EnqueuesKilledAtRandomMomentsLeaveOnlyWholeTasks) {
  constexpr int kKills = 300;
  // How long one enqueue takes here, so that the kills spread over its whole
  // run: from before the store is touched to after the identifier is out.
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i) ASSERT_EQ(testing::run(enqueueArguments(), options()).status, 0);
  const auto typical =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started) / 5;

  std::mt19937 random(20261216);
  std::uniform_int_distribution<long> delay(0, typical.count() * 3 / 2);
  std::vector<std::string> acknowledged;
  int killed = 0;
  for (int i = 0; i < kKills; ++i) {
    testing::ChildProcess child(enqueueArguments(), options());
    std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
    ::kill(child.pid(), SIGKILL);
    const RunResult result = child.wait();
    if (result.status == -1) ++killed;
    // An identifier that was printed whole was handed out: its task must be
    // there, whatever happened to the process afterwards.
    if (result.out.size() == 45 && result.out.starts_with(kTaskIdPrefix)) {
      acknowledged.push_back(result.out.substr(kTaskIdPrefix.size(), 36));
    }
  }

  std::set<std::string> present;
  for (const std::string& name : entries()) {
    if (!isTaskName(name)) continue;  // a temporary of a killed write is never taken for a task
    present.insert(name.substr(0, 36));
    const std::string bytes = testing::readFile(tasksDirectory() + "/" + name);
    auto record = decodeTaskRecord(bytes);
    ASSERT_TRUE(record.has_value()) << name << ": " << bytes;
    EXPECT_EQ(record->id.toString() + ".json", name);
  }
  for (const std::string& id : acknowledged) EXPECT_TRUE(present.contains(id)) << id << " was acknowledged but is gone";
  // The spread is wide enough to hit both ends of the run.
  EXPECT_GT(killed, 0);
  EXPECT_GT(acknowledged.size(), 0u);
  std::cout << "[ stress   ] " << killed << " of " << kKills << " enqueues killed, " << acknowledged.size()
            << " acknowledged, " << present.size() << " task files\n";
}

}  // namespace
}  // namespace bramble
