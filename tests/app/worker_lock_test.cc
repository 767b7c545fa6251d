// What a starting worker does when another process holds the worker lock:
// runWorker on the fake platform, told who holds it.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "app/queue/worker.h"
#include "fake_speech_engine.h"
#include "model/task_json.h"
#include "model/task_lifecycle.h"
#include "support/fake_platform.h"
#include "support/process_runner.h"
#include "wav_fixture.h"

namespace bramble::app {
namespace {

using bramble::testing::FakePlatformServices;
using namespace std::chrono_literals;

const std::string kContainer = FakePlatformServices::kContainer;
const std::string kTaskFile = kContainer + "/CLITasks/0A0A0A0A-0000-4000-8000-000000000001.json";
const std::string kLock = kContainer + "/bramble-worker.lock";

TEST(WorkerLockTest, OnlyARunningWorkerOfThisUserKeepsAStartingWorkerOut) {
  struct Row {
    const char* name;
    LockHolder holder;
    /// Whether the starting worker takes the lock and serves the queue.
    bool serves;
    std::string logged;
    /// The least time it spent before it gave up or took the lock.
    std::chrono::seconds waited;
  };
  const Row rows[] = {
      {"a running worker of this user: it leaves at once",
       {7, true, true},
       false,
       "another worker is running; exiting",
       0s},
      // Killed a moment ago, it keeps the lock while it gives back its
      // memory; one that keeps it for good is a worker after all.
      {"a worker on its way out that never lets go: it waits, then leaves",
       {7, false, true},
       false,
       "the worker lock is held by a process on its way out; waiting for it",
       10s},
      // A worker of an older version started by root with this HOME: it
      // serves none of this user's tasks, and must not keep them waiting.
      {"another user's process: its lock file is replaced and the queue served",
       {7, true, false},
       true,
       "the worker lock is held by another user's process",
       0s},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakePlatformServices platform;
    platform.addDirectory(kContainer + "/CLITasks");
    platform.processes[platform.ownProcessId] = {"/apps/Bramble.app/Contents/MacOS/Bramble", false};
    bramble::testing::TemporaryDirectory audio;
    const std::string recording = audio.file("speech.wav");
    bramble::testing::writeFile(recording, testing::wavOf(testing::toneBursts(2)));
    const CLITaskSnapshot queued = queuedTask(*Uuid::parse("0A0A0A0A-0000-4000-8000-000000000001"), recording, "en",
                                              CLIOutputFormat::txt, false, platform.wallClock);
    platform.addFile(kTaskFile, *makeTaskFileEncoder().encode(queued));
    platform.addFile(kLock, "");
    platform.locksHeldElsewhere.insert(kLock);
    platform.lockHolders[kLock] = {row.holder};

    testing::FakeSpeechEngine engine;
    WorkerSettings settings;
    settings.idleLimit = 0ms;
    const MonotonicInstant start = platform.monotonicClock;
    std::optional<int> returned;
    try {
      returned = runWorker(platform, settings, [&engine](const WorkerSettings&, WorkerLog&) {
        return std::make_unique<testing::SharedSpeechEngine>(engine);
      });
    } catch (const FakePlatformServices::ProcessExit&) {
      // An idle worker ends the process under the store lock.
    }

    const auto record = decodeTaskRecord(platform.files.at(kTaskFile));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->status, row.serves ? CLIAsyncTaskStatus::succeeded : CLIAsyncTaskStatus::queued);
    if (!row.serves) {
      EXPECT_EQ(returned, 0);
    }
    EXPECT_GE(platform.monotonicClock - start, row.waited);
    const std::string log = platform.files[kContainer + "/bramble-worker.log"];
    EXPECT_NE(log.find(row.logged), std::string::npos) << log;
  }
}

}  // namespace
}  // namespace bramble::app
