// The worker's dispatcher, run whole (runWorker) on the fake platform with a
// fake speech engine: what it does when idle, when its lock goes, when
// another worker takes over, when an outcome cannot be written, when a task
// is cancelled under it and when a dead worker left a task running. No
// process is started; the recordings are small WAV files in a temporary
// directory, as the decoder reads files itself.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/queue/worker.h"
#include "base/file_path.h"
#include "fake_speech_engine.h"
#include "model/task_json.h"
#include "model/task_lifecycle.h"
#include "store/task_files.h"
#include "support/fake_platform.h"
#include "support/process_runner.h"
#include "wav_fixture.h"

namespace bramble::app {
namespace {

using bramble::testing::FakePlatformServices;
using namespace std::chrono_literals;

const std::string kContainer = FakePlatformServices::kContainer;
const std::string kTasks = kContainer + "/CLITasks";
const std::string kOutputs = kContainer + "/CLITranscriptions";
const std::string kProgress = kContainer + "/CLIProgress";
const std::string kLog = kContainer + "/bramble-worker.log";
const std::string kInstanceLock = kContainer + "/bramble-worker.lock";
const std::string kStoreLock = kContainer + "/bramble-cli-task-store.lock";
constexpr int kOwnProcess = 4242;
const std::string kWorker = "fake-host:4242";

/// The id of task `letter` (its character code in hexadecimal at the end),
/// and its file.
std::string id(char letter) {
  constexpr char kHex[] = "0123456789ABCDEF";
  const auto code = static_cast<unsigned char>(letter);
  return std::string("00000000-0000-4000-8000-0000000000") + kHex[code >> 4] + kHex[code & 15];
}
std::string taskFile(char letter) { return kTasks + "/" + id(letter) + ".json"; }

/// How the worker ended.
enum class Ending {
  /// Idle: it ended the process holding the store lock, having let its
  /// instance lock go, so a tool that enqueues after it finds none running.
  idleUnderStoreLock,
  /// Asked to stop: it ended the process as an idle worker does.
  stoppedUnderStoreLock,
  /// Returned 0 without the store lock.
  returned,
};

/// What a task's record says at the end.
struct Expected {
  CLIAsyncTaskStatus status;
  const char* errorCode = nullptr;
};

/// A worker about to start on the fake platform, and what the test scripts
/// around it.
class WorkerHarness {
 public:
  WorkerHarness() {
    platform.addDirectory(kTasks);
    platform.processes[kOwnProcess] = {"/apps/Bramble.app/Contents/MacOS/Bramble", false};
    settings.concurrency = 1;
    settings.modelDirectory = "/fake/models";
    recording = audio.file("speech.wav");
    bramble::testing::writeFile(recording, testing::wavOf(testing::toneBursts(2)));
  }

  /// Stores a task as the tool (queued) or a worker (running) left it.
  void store(char letter, CLIAsyncTaskStatus status = CLIAsyncTaskStatus::queued, const std::string& worker = "") {
    CLITaskSnapshot record =
        queuedTask(*Uuid::parse(id(letter)), recording, "en", CLIOutputFormat::txt, false, platform.wallClock);
    if (status != CLIAsyncTaskStatus::queued) record = *claimTask(record, worker, platform.wallClock);
    const std::lock_guard hold(platform.mutex);
    platform.addFile(taskFile(letter), *makeTaskFileEncoder().encode(record));
  }

  /// A step of the change watch: runs `change`, then reports nothing.
  void step(std::function<void()> change) {
    platform.changeSteps.push_back([change] {
      change();
      return ObservedChanges{};
    });
  }

  /// A step in which the tool enqueues a task that the watch names, after
  /// `meanwhile`.
  void enqueueStep(
      char letter, std::function<void()> meanwhile = [] {}) {
    platform.changeSteps.push_back([this, letter, meanwhile] {
      meanwhile();
      store(letter);
      ObservedChanges changes;
      changes.files = true;
      changes.names = {id(letter) + ".json"};
      return changes;
    });
  }

  /// Runs `action` once, on the task's thread, when its recognition starts.
  void duringRecognition(std::function<void()> action) {
    engine.beforePiece = [action, done = std::make_shared<bool>(false)] {
      if (!std::exchange(*done, true)) action();
    };
  }

  /// The disk is full for the next write of task `letter`'s file, from the
  /// moment its recognition starts: the outcome cannot be written at first.
  void diskFullDuringRecognition(char letter) {
    duringRecognition([this, letter] {
      const std::lock_guard hold(platform.mutex);
      platform.nextWriteFailures[taskFile(letter)] = bramble::testing::fakeError(ENOSPC, "write");
    });
  }

  /// Another worker has locked a new file under the instance lock's name.
  void anotherWorkerTakesOver() {
    const std::lock_guard hold(platform.mutex);
    platform.addFile(kInstanceLock, "");
    platform.locksHeldElsewhere.insert(kInstanceLock);
  }

  /// What the worker did, whichever way it ended.
  struct Outcome {
    std::optional<int> returned;
    std::optional<int> exited;
  };

  Outcome run() {
    const MonotonicInstant start = platform.monotonicClock;
    Outcome outcome;
    try {
      const SpeechEngineMaker maker = [this](const WorkerSettings& used, WorkerLog&) {
        enginesMadeFor.push_back(used);
        return std::make_unique<testing::SharedSpeechEngine>(engine);
      };
      outcome.returned = loadSettings ? runWorker(platform, loadSettings, maker) : runWorker(platform, settings, maker);
    } catch (const FakePlatformServices::ProcessExit& exit) {
      outcome.exited = exit.status;
    }
    elapsed = platform.monotonicClock - start;
    return outcome;
  }

  std::optional<CLITaskSnapshot> record(char letter) const {
    const auto file = platform.files.find(taskFile(letter));
    if (file == platform.files.end()) return std::nullopt;
    auto decoded = decodeTaskRecord(file->second);
    if (!decoded) return std::nullopt;
    return *decoded;
  }

  /// Files left in `directory`.
  std::vector<std::string> filesIn(const std::string& directory) const {
    std::vector<std::string> found;
    for (const auto& [file, bytes] : platform.files) {
      if (path::removeLastComponent(file) == directory) found.push_back(path::lastComponent(file));
    }
    return found;
  }

  FakePlatformServices platform;
  testing::FakeSpeechEngine engine;
  WorkerSettings settings;
  /// When set, the settings are read with it instead of being `settings`.
  SettingsLoader loadSettings;
  /// The settings each engine was made for.
  std::vector<WorkerSettings> enginesMadeFor;
  bramble::testing::TemporaryDirectory audio;
  std::string recording;
  MonotonicInstant::duration elapsed{};
};

TEST(WorkerDispatcherTest, EndsAndHandsOverTasksAsTheStoreAndItsLockChange) {
  struct Row {
    const char* name;
    std::function<void(WorkerHarness&)> arrange;
    Ending ending;
    std::map<char, Expected> tasks;
    /// Lines the log holds, in any order (task threads write beside the
    /// dispatcher).
    std::vector<std::string> logged;
  };
  const Row rows[] = {
      {"nothing to do: it leaves when idle",
       [](auto&) {},
       Ending::idleUnderStoreLock,
       {},
       {"watching " + kTasks, "idle for 60000 ms; exiting"}},
      {"a queued task is done before it leaves",
       [](auto& t) { t.store('A'); },
       Ending::idleUnderStoreLock,
       {{'A', {CLIAsyncTaskStatus::succeeded}}},
       {"claimed task " + id('A'), "task " + id('A') + ": succeeded in "}},
      {"its lock file is removed: it locks a new one and goes on",
       [](auto& t) {
         t.step([&t] {
           const std::lock_guard hold(t.platform.mutex);
           t.platform.files.erase(kInstanceLock);
         });
         t.enqueueStep('B');
       },
       Ending::idleUnderStoreLock,
       {{'B', {CLIAsyncTaskStatus::succeeded}}},
       {"the worker lock file was removed or replaced; locked it again", "task " + id('B') + ": succeeded in "}},
      {"another worker takes over: it takes no more tasks and gives way",
       [](auto& t) { t.enqueueStep('C', [&t] { t.anotherWorkerTakesOver(); }); },
       Ending::returned,
       {{'C', {CLIAsyncTaskStatus::queued}}},
       {"another worker took the worker lock; taking no more tasks",
        "another worker holds the worker lock now; exiting"}},
      {"another worker takes over during a task: it finishes that one first",
       [](auto& t) {
         t.store('D');
         t.duringRecognition([&t] { t.anotherWorkerTakesOver(); });
       },
       Ending::returned,
       {{'D', {CLIAsyncTaskStatus::succeeded}}},
       {"another worker took the worker lock; taking no more tasks", "task " + id('D') + ": succeeded in ",
        "another worker holds the worker lock now; exiting"}},
      {"a full disk defers the outcome: it is retried and recorded before it leaves",
       [](auto& t) {
         t.store('E');
         t.diskFullDuringRecognition('E');
       },
       Ending::idleUnderStoreLock,
       {{'E', {CLIAsyncTaskStatus::succeeded}}},
       {"task " + id('E') + ": cannot record the outcome yet (succeeded in ",
        "fake failure of write: No space left on device; trying again", "task " + id('E') + ": succeeded in "}},
      {"a deferred outcome is retried before an idle worker leaves",
       [](auto& t) {
         t.settings.idleLimit = 0ms;  // idle as soon as the task ends, before the retry is due
         t.store('E');
         t.diskFullDuringRecognition('E');
       },
       Ending::idleUnderStoreLock,
       {{'E', {CLIAsyncTaskStatus::succeeded}}},
       {"task " + id('E') + ": cannot record the outcome yet", "task " + id('E') + ": succeeded in "}},
      {"a task cancelled while it runs stops and leaves no outputs",
       [](auto& t) {
         t.store('F');
         t.duringRecognition([&t] {
           // As the tool cancels: under the store lock, from outside.
           auto cancelled = withTaskStoreLock(t.platform, [&t]() -> Result<void> {
             auto current = loadTask(t.platform, *Uuid::parse(id('F')));
             if (!current || !*current) return std::unexpected(Error{"test", 0, "no task"});
             return storeTaskRecord(t.platform, taskFile('F'), *cancelTask(**current, t.platform.now()));
           });
           EXPECT_TRUE(cancelled);
           // Time for the task to look at its record again.
           const std::lock_guard hold(t.platform.mutex);
           t.platform.monotonicClock += 1s;
         });
       },
       Ending::idleUnderStoreLock,
       {{'F', {CLIAsyncTaskStatus::cancelled}}},
       {"task " + id('F') + ": stopped; record left as it is, outputs removed"}},
      {"a stop signal: the task in hand is recorded as interrupted, and it leaves",
       [](auto& t) {
         t.store('M');
         t.duringRecognition([&t] {
           EXPECT_TRUE(t.platform.sendStopSignal(SIGTERM));
           // The task goes on until its record says otherwise: until the
           // worker has recorded it, or has gone.
           for (;;) {
             {
               const std::lock_guard hold(t.platform.mutex);
               const auto current = t.record('M');
               if (t.platform.exitStatus || !current || current->status != CLIAsyncTaskStatus::running) return;
             }
             std::this_thread::yield();
           }
         });
       },
       Ending::stoppedUnderStoreLock,
       {{'M', {CLIAsyncTaskStatus::failed, "WORKER_INTERRUPTED"}}},
       {"received SIGTERM; recording the tasks in hand and stopping",
        "task " + id('M') + ": marked interrupted (SIGTERM)", "worker " + kWorker + " stopped by SIGTERM"}},
      {"tasks left running by dead workers end as interrupted; a live worker's stays",
       [](auto& t) {
         t.store('G', CLIAsyncTaskStatus::running, "fake-host:77");  // no such process
         t.store('H', CLIAsyncTaskStatus::running, "fake-host:78");
         t.platform.processes[78] = {"/other/Bramble.app/Contents/MacOS/Bramble", false};
         t.store('I', CLIAsyncTaskStatus::running, "fake-host:79");
         t.platform.processes[79] = {"/other/Bramble.app/Contents/MacOS/Bramble", true};  // ended, not reaped
         t.store('J', CLIAsyncTaskStatus::running, "fake-host:80");
         t.platform.processes[80] = {"/usr/bin/bash", false};  // the id went to another program
       },
       Ending::idleUnderStoreLock,
       {{'G', {CLIAsyncTaskStatus::failed, "WORKER_INTERRUPTED"}},
        {'H', {CLIAsyncTaskStatus::running}},
        {'I', {CLIAsyncTaskStatus::failed, "WORKER_INTERRUPTED"}},
        {'J', {CLIAsyncTaskStatus::failed, "WORKER_INTERRUPTED"}}},
       {"task " + id('G') + ": marked interrupted (its worker died)"}},
      {"a dead worker's task that cannot be marked at the start is marked before it leaves",
       [](auto& t) {
         t.settings.idleLimit = 1s;  // idle before the next look for such tasks is due
         t.store('Q', CLIAsyncTaskStatus::running, "fake-host:77");
         t.platform.nextWriteFailures[taskFile('Q')] = bramble::testing::fakeError(ENOSPC, "write");
       },
       Ending::idleUnderStoreLock,
       {{'Q', {CLIAsyncTaskStatus::failed, "WORKER_INTERRUPTED"}}},
       {"cannot check for interrupted tasks: fake failure of write: No space left on device",
        "task " + id('Q') + ": marked interrupted (its worker died)"}},
      {"the store lock cannot be had when it would leave: it leaves without it",
       [](auto& t) {
         t.step([&t] {
           const std::lock_guard hold(t.platform.mutex);
           t.platform.failLockExclusive = true;
         });
       },
       Ending::returned,
       {},
       {"idle; exiting (store lock unavailable: Unable to acquire the CLI task store lock.)"}},
      {"a task that arrives while it decides to leave is done first",
       [](auto& t) {
         t.settings.idleLimit = 0ms;
         t.enqueueStep('K');  // the look under the store lock sees it
       },
       Ending::idleUnderStoreLock,
       {{'K', {CLIAsyncTaskStatus::succeeded}}},
       {"claimed task " + id('K'), "idle for 0 ms; exiting"}},
      {"without a directory watch it looks every poll interval",
       [](auto& t) {
         t.platform.watchFailure = bramble::testing::fakeError(EMFILE, "watch");
         t.step([&t] { t.store('L'); });  // no watch to tell of it
       },
       Ending::idleUnderStoreLock,
       {{'L', {CLIAsyncTaskStatus::succeeded}}},
       {"polling " + kTasks + " every 1000 ms", "task " + id('L') + ": succeeded in "}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WorkerHarness t;
    row.arrange(t);
    const WorkerHarness::Outcome outcome = t.run();

    if (row.ending == Ending::returned) {
      EXPECT_EQ(outcome.returned, 0);
      EXPECT_FALSE(t.platform.exitStatus);
    } else {
      EXPECT_EQ(outcome.exited, 0);
      EXPECT_EQ(t.platform.locksHeldAtExit, std::set<std::string>{kStoreLock});
    }
    if (row.ending == Ending::idleUnderStoreLock) {
      EXPECT_GE(t.elapsed, t.settings.idleLimit);
      EXPECT_NE(t.platform.files[kLog].find("worker " + kWorker + " stopped (exit status 0)"), std::string::npos);
    }
    EXPECT_TRUE(t.platform.openDescriptors.empty()) << "a lock outlived the worker";
    for (const auto& [letter, expected] : row.tasks) {
      const std::optional<CLITaskSnapshot> record = t.record(letter);
      ASSERT_TRUE(record) << letter;
      EXPECT_EQ(record->status, expected.status) << letter;
      EXPECT_EQ(record->errorCode, expected.errorCode ? std::optional<std::string>(expected.errorCode) : std::nullopt)
          << letter;
      if (expected.status == CLIAsyncTaskStatus::succeeded) {
        ASSERT_TRUE(record->transcriptPath) << letter;
        EXPECT_TRUE(t.platform.files.contains(*record->transcriptPath)) << letter;
      }
    }
    // Outputs of succeeded tasks only; no progress report outlives its task.
    for (const std::string& output : t.filesIn(kOutputs)) {
      const auto task = std::ranges::find_if(row.tasks, [&output](const auto& item) {
        return output.starts_with(id(item.first) + ".") && item.second.status == CLIAsyncTaskStatus::succeeded;
      });
      EXPECT_NE(task, row.tasks.end()) << output;
    }
    EXPECT_TRUE(t.filesIn(kProgress).empty());

    const std::string log = t.platform.files[kLog];
    EXPECT_NE(log.find("worker " + kWorker + " started: up to 1 tasks at once"), std::string::npos) << log;
    for (const std::string& line : row.logged) EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    // Whatever a library prints, and a crash's last line, land in the log.
    EXPECT_EQ(t.platform.redirectedDescriptors, (std::map<int, std::string>{{1, kLog}, {2, kLog}}));
    EXPECT_EQ(t.platform.crashReportFiles, (std::vector<std::optional<std::string>>{kLog, std::nullopt}));
    EXPECT_FALSE(t.platform.stopSignalsHeld) << "stop signals still held back after the worker";
  }
}

/// A task thread ends its task, then wakes the dispatcher. A dispatcher that
/// looks in between (woken by the task's own record change, or at a poll)
/// sees no task in hand: its idle time must count from the task's end, not
/// from the claim before a long task.
TEST(WorkerDispatcherTest, IdleTimeCountsFromTheEndOfTheLastTask) {
  WorkerHarness t;
  t.store('A');
  // A long task: ten minutes pass while it is recognised.
  t.duringRecognition([&t] {
    const std::lock_guard hold(t.platform.mutex);
    t.platform.monotonicClock += 10min;
  });
  std::optional<MonotonicInstant> ended;
  t.platform.beforeWake = [&t, &ended] {
    std::size_t waits = 0;
    {
      const std::lock_guard hold(t.platform.mutex);
      if (ended) return;  // only the wake of the task's end is held back
      ended = t.platform.monotonicClock;
      waits = t.platform.waitDeadlines.size();
    }
    // Held until the dispatcher has looked a few times, or has left.
    for (int look = 0; look < 10000; ++look) {
      {
        const std::lock_guard hold(t.platform.mutex);
        if (t.platform.exitStatus || t.platform.waitDeadlines.size() >= waits + 3) return;
      }
      std::this_thread::sleep_for(1ms);
    }
  };
  const WorkerHarness::Outcome outcome = t.run();
  EXPECT_EQ(outcome.exited, 0);
  ASSERT_TRUE(ended);
  EXPECT_EQ(t.record('A')->status, CLIAsyncTaskStatus::succeeded);
  EXPECT_GE(t.platform.monotonicClock - *ended, t.settings.idleLimit)
      << "left " << std::chrono::duration_cast<std::chrono::milliseconds>(t.platform.monotonicClock - *ended).count()
      << " ms after the task ended";
}

TEST(WorkerDispatcherTest, AWorkerThatFindsAnotherRunningLeavesAtOnce) {
  WorkerHarness t;
  t.platform.locksHeldElsewhere.insert(kInstanceLock);
  t.store('A');
  const WorkerHarness::Outcome outcome = t.run();
  EXPECT_EQ(outcome.returned, 0);
  EXPECT_EQ(t.record('A')->status, CLIAsyncTaskStatus::queued);
  EXPECT_NE(t.platform.files[kLog].find("another worker is running; exiting"), std::string::npos);
  EXPECT_TRUE(t.platform.waitDeadlines.empty()) << "it waited for something";
}

TEST(WorkerDispatcherTest, AnOversizedLogIsSetAsideBeforeTheWorkerWritesToIt) {
  WorkerHarness t;
  t.platform.addFile(kLog, std::string((1 << 20) + 1, 'x'));
  (void)t.run();
  EXPECT_EQ(t.platform.files[kLog + ".1"].size(), (1U << 20) + 1);
  EXPECT_NE(t.platform.files[kLog].find("started"), std::string::npos);
  EXPECT_LT(t.platform.files[kLog].size(), 4096U);
}

TEST(WorkerDispatcherTest, TheSettingsFileIsReadAgainBeforeATaskAndABadOneNeverStopsTheWork) {
  WorkerHarness t;
  const std::string home = FakePlatformServices::kHome;
  const std::string file = home + "/.config/bramble/worker.toml";
  const auto writeSettings = [&t, file](const std::string& text) {
    const std::lock_guard hold(t.platform.mutex);
    t.platform.addFile(file, text);
  };
  t.platform.environment["HOME"] = home;
  writeSettings("whisper_model_dir = \"/models/first\"\n");
  t.loadSettings = [&t] { return loadWorkerSettings(t.platform, t.platform, 1); };
  t.store('A');
  // While each task is recognised, the settings change and the next task is
  // queued: A, then another model folder for B, then a file that does not
  // parse (the defaults hold) for C, then an audio limit that D is over.
  const std::vector<std::pair<char, std::string>> stages = {
      {'B', "whisper_model_dir = \"/models/second\"\n"},
      {'C', "max_audio_hours = [\n"},
      {'D', "max_audio_hours = 0.00001\n"},
  };
  t.engine.beforePiece = [&, next = std::make_shared<std::size_t>(0)] {
    // Once per task: the stage follows the task queued last, when it runs.
    if (*next == stages.size()) return;
    const std::lock_guard hold(t.platform.mutex);
    const auto running = t.record(*next == 0 ? 'A' : stages[*next - 1].first);
    if (!running || running->status != CLIAsyncTaskStatus::running) return;
    writeSettings(stages[*next].second);
    t.store(stages[*next].first);
    ++*next;
  };
  const WorkerHarness::Outcome outcome = t.run();

  EXPECT_EQ(outcome.exited, 0);
  for (char letter : {'A', 'B', 'C'}) EXPECT_EQ(t.record(letter)->status, CLIAsyncTaskStatus::succeeded) << letter;
  EXPECT_EQ(t.record('D')->status, CLIAsyncTaskStatus::failed);
  EXPECT_EQ(t.record('D')->errorCode, std::optional<std::string>("AUDIO_TOO_LONG"));
  // The engine is made again when its part of the settings changed, only then.
  const std::string log = t.platform.files[kLog];
  ASSERT_EQ(t.enginesMadeFor.size(), 3U) << log;
  EXPECT_EQ(t.enginesMadeFor[0].whisperModelDirectory, "/models/first");
  EXPECT_EQ(t.enginesMadeFor[1].whisperModelDirectory, "/models/second");
  EXPECT_EQ(t.enginesMadeFor[2].whisperModelDirectory, home + "/.local/share/bramble/models");
  for (const std::string& line :
       {"settings: " + file + "\n", std::string("the settings changed; the next tasks run with the new ones"),
        "settings: " + file + ":1: not a valid settings file: "}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
}

}  // namespace
}  // namespace bramble::app
