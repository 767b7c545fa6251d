// Power loss in the middle of every store operation. Each operation runs on
// a platform that journals its file steps as the Linux implementation takes
// them; the power then goes after each step in turn, and every state the
// disk could be left in (what was flushed, plus any subset of what was not)
// is started again: a tool command, then a worker start, both in this
// process. Whatever the state, the store must come back whole.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <set>
#include <sstream>

#include "app/queue/leftovers.h"
#include "app/queue/recorded_progress.h"
#include "app/queue/task_queue.h"
#include "app/queue/task_runner.h"
#include "app/queue/worker.h"
#include "base/file_path.h"
#include "cli/tool_run.h"
#include "fake_speech_engine.h"
#include "model/task_json.h"
#include "store/task_change.h"
#include "store/task_outputs.h"
#include "support/crash_platform.h"
#include "support/process_runner.h"
#include "support/task_records.h"
#include "wav_fixture.h"

namespace bramble::app {
namespace {

using bramble::testing::CrashPlatformServices;
using bramble::testing::DiskState;
using bramble::testing::FakePlatformServices;

const std::string kContainer = FakePlatformServices::kContainer;
const std::string kTasks = kContainer + "/CLITasks";
const std::string kOutputs = kContainer + "/CLITranscriptions";
const std::string kIndex = kContainer + "/" + kWorkerIndexFileName;
const std::string kBundle = "/Apps/Bramble.app";
using bramble::testing::kMorning;

// The tasks of the store every operation starts from.
const std::string kQueued = "A0000000-0000-4000-8000-000000000001";
const std::string kSucceeded = "B0000000-0000-4000-8000-000000000002";
const std::string kFailed = "C0000000-0000-4000-8000-000000000003";
const std::string kWorker = "host:42";

std::string taskFile(const std::string& id) { return kTasks + "/" + id + ".json"; }

/// What one operation needs around it.
struct Scene {
  CrashPlatformServices platform;
  bramble::testing::TemporaryDirectory audio;
  /// Tasks whose identifier was printed before the power went: they must
  /// come back whatever the state.
  std::set<std::string> printed;
  /// Printed by the operation itself once it is through: they must come back
  /// from a power loss after its last step.
  std::set<std::string> printedAtTheEnd;
  /// A task the operation removes: gone or whole, either is right.
  std::optional<std::string> removing;
  testing::FakeSpeechEngine engine;
  WorkerLog log;  // not opened: lines are dropped

  TaskQueue queue() {
    return TaskQueue(platform, kWorker, kTasks, [](const std::string&) { return true; });
  }

  void store(const std::string& id, CLIAsyncTaskStatus status, std::optional<std::string> transcript = {}) {
    CLITaskSnapshot record = bramble::testing::taskRecord(id, status);
    record.audioPath = audio.path() + "/talk.wav";
    record.summarize = true;
    if (record.workerId) record.workerId = "gone-host:7";
    if (transcript) {
      record.transcriptPath = kOutputs + "/" + *transcript;
      record.summaryPath = kOutputs + "/" + id + "-summary.txt";
      platform.addFile(*record.transcriptPath, "what was said\n");
      platform.addFile(*record.summaryPath, "said\n");
    }
    platform.addFile(taskFile(id), *makeTaskFileEncoder().encode(record));
    printed.insert(id);
  }

  /// The store most operations start from: one task queued, one succeeded
  /// with its outputs, one failed.
  void standardStore() {
    bramble::testing::writeFile(audio.path() + "/talk.wav", testing::wavOf(testing::toneBursts(2)));
    platform.addDirectory(kContainer + "/CLIInbox");
    platform.addDirectory(kOutputs);
    store(kQueued, CLIAsyncTaskStatus::queued);
    store(kSucceeded, CLIAsyncTaskStatus::succeeded, kSucceeded + ".txt");
    store(kFailed, CLIAsyncTaskStatus::failed);
    platform.addFile(kBundle + "/Contents/MacOS/Bramble", "");
    platform.addBundle(kBundle, "com.bramble.Bramble");
    platform.addFile("/cwd/new.wav", "RIFF");
    platform.audioFiles.insert("/cwd/new.wav");
    platform.wallClock = kMorning + std::chrono::hours(1);
  }

  /// Claims the queued task as this scene's worker.
  std::optional<StoredTask> claim(TaskQueue& queue) {
    EXPECT_TRUE(queue.rescan());
    auto claimed = queue.claimNext();
    EXPECT_TRUE(claimed && *claimed);
    if (!claimed || !*claimed) return std::nullopt;
    return std::move(**claimed);
  }

  /// Runs the claimed task to its end, as a worker thread does.
  void work(TaskQueue& queue, const StoredTask& task) {
    RecognizerSlot slot;
    RecordedTaskProgress progress(platform, kWorker, task);
    OutcomeQueue outcomes(platform);
    const TaskEnvironment environment{platform, queue, outcomes, log, engine, 12 * 3600.0};
    (void)runTask(environment, slot, task, progress);
  }

  void enqueue() {
    const auto run = bramble::testing::runTool(
        platform, {"--enqueue-transcription", "--audio", "new.wav", "--language", "en", "--app-bundle", kBundle});
    EXPECT_EQ(run.status, 0) << run.err;
    if (run.out.starts_with("TASK_ID=")) printedAtTheEnd.insert(run.out.substr(8, 36));
  }
};

struct Operation {
  const char* name;
  /// Brings the store to where the operation starts (durable by then).
  std::function<void(Scene&)> before;
  /// The operation the power loss interrupts.
  std::function<void(Scene&)> run;
};

void PrintTo(const Operation& operation, std::ostream* out) { *out << operation.name; }

const Operation kOperations[] = {
    {"EnqueueIntoANewContainer",
     [](Scene& scene) {
       scene.platform.addFile(kBundle + "/Contents/MacOS/Bramble", "");
       scene.platform.addBundle(kBundle, "com.bramble.Bramble");
       scene.platform.addFile("/cwd/new.wav", "RIFF");
       scene.platform.audioFiles.insert("/cwd/new.wav");
     },
     [](Scene& scene) { scene.enqueue(); }},
    {"EnqueueBesideOtherTasks", [](Scene& scene) { scene.standardStore(); }, [](Scene& scene) { scene.enqueue(); }},
    {"Claim", [](Scene& scene) { scene.standardStore(); },
     [](Scene& scene) {
       TaskQueue queue = scene.queue();
       (void)scene.claim(queue);
     }},
    {"WorkToSuccessThroughTheSummary", [](Scene& scene) { scene.standardStore(); },
     [](Scene& scene) {
       TaskQueue queue = scene.queue();
       if (auto task = scene.claim(queue)) scene.work(queue, *task);
     }},
    {"WorkToAFailureAfterTheTranscript",
     [](Scene& scene) {
       scene.standardStore();
       scene.platform.writeFailures[kOutputs + "/" + kQueued + "-summary.txt"] =
           bramble::testing::fakeError(ENOSPC, "write");
     },
     [](Scene& scene) {
       TaskQueue queue = scene.queue();
       if (auto task = scene.claim(queue)) scene.work(queue, *task);
     }},
    {"CancelAQueuedTask", [](Scene& scene) { scene.standardStore(); },
     [](Scene& scene) {
       EXPECT_EQ(bramble::testing::runTool(scene.platform, {"--cancel-task", kQueued}).status, 0);
     }},
    {"CancelARunningTask",
     [](Scene& scene) {
       scene.standardStore();
       TaskQueue queue = scene.queue();
       (void)scene.claim(queue);
     },
     [](Scene& scene) {
       EXPECT_EQ(bramble::testing::runTool(scene.platform, {"--cancel-task", kQueued}).status, 0);
     }},
    {"RemoveASucceededTaskWithItsOutputs", [](Scene& scene) { scene.standardStore(); },
     [](Scene& scene) {
       scene.removing = kSucceeded;
       const auto run = bramble::testing::runTool(scene.platform, {"--remove-task", kSucceeded});
       EXPECT_EQ(run.status, 0) << run.err;
     }},
    {"SaveTheIndex", [](Scene& scene) { scene.standardStore(); },
     [](Scene& scene) {
       TaskQueue queue = scene.queue();
       EXPECT_TRUE(queue.rescan());
       EXPECT_TRUE(queue.saveIndex(kIndex));
     }},
    {"MarkATaskOfADeadWorkerInterrupted",
     [](Scene& scene) {
       scene.standardStore();
       TaskQueue queue = scene.queue();
       if (auto task = scene.claim(queue)) {
         // It wrote its transcript and moved on to the summary, then died.
         const std::string transcript = kOutputs + "/" + kQueued + ".txt";
         scene.platform.addFile(transcript, "what was said\n");
         (void)changeTask(scene.platform, task->path, [&](const CLITaskSnapshot& record, Instant now) {
           return beginSummary(record, kWorker, transcript, now);
         });
       }
     },
     [](Scene& scene) {
       TaskQueue queue(scene.platform, "host:43", kTasks, [](const std::string&) { return false; });
       EXPECT_TRUE(queue.rescan());
       EXPECT_TRUE(queue.failInterruptedTasks());
       EXPECT_TRUE(sweepLeftovers(scene.platform, queue, kIndex));
     }},
};

/// The store after the machine came back: what the tool listed before and
/// after a worker ran on it, and what is left in the outputs.
struct Recovered {
  /// The tool's listing of the disk as the power loss left it.
  bramble::testing::ToolRun firstListing;
  /// The tasks the tool lists once the worker has run and left.
  std::vector<CLITaskSnapshot> tasks;
  std::vector<std::string> outputs;
  /// What the worker's log says went wrong, empty when nothing did.
  std::string workerErrors;
  bool workerLeftIdle = false;
  bool lockTaken = false;
  bool descriptorsLeftOpen = false;
  std::vector<std::string> temporaries;
};

/// Starts again on the disk state in `platform`: a tool command, then a
/// worker (the real one, in this process, on the fake platform) that runs
/// until it has nothing to do, then the tool again.
Recovered recover(FakePlatformServices& platform, const testing::FakeSpeechEngine& engine) {
  Recovered after;
  // Time has passed: the machine restarted.
  platform.wallClock = kMorning + std::chrono::hours(2);
  after.firstListing = bramble::testing::runTool(platform, {"--list-tasks"});

  platform.processes[platform.ownProcessId] = {kBundle + "/Contents/MacOS/Bramble", false};
  WorkerSettings settings;
  settings.concurrency = 1;
  settings.idleLimit = std::chrono::milliseconds(0);
  settings.modelDirectory = "/fake/models";
  try {
    (void)runWorker(platform, settings, [&engine](const WorkerSettings&, WorkerLog&) {
      return std::make_unique<testing::SharedSpeechEngine>(engine);
    });
  } catch (const FakePlatformServices::ProcessExit&) {
    // It left as an idle worker does, holding the store lock: the process
    // ends there, and with it the lock.
    after.workerLeftIdle = true;
  }
  if (const auto log = platform.files.find(kContainer + "/" + std::string(kWorkerLogFileName));
      log != platform.files.end()) {
    std::istringstream lines(log->second);
    for (std::string line; std::getline(lines, line);) {
      if (line.find("cannot ") != std::string::npos || line.find("unreadable") != std::string::npos) {
        after.workerErrors += line + "\n";
      }
    }
  }

  const bramble::testing::ToolRun listing = bramble::testing::runTool(platform, {"--list-tasks"});
  std::istringstream lines(listing.out);
  for (std::string line; std::getline(lines, line);) {
    if (auto record = decodeTaskRecord(line)) after.tasks.push_back(*record);
  }
  if (auto entries = platform.listDirectory(kOutputs)) {
    for (const DirectoryEntry& entry : *entries) after.outputs.push_back(entry.name);
  }
  for (const auto& [file, bytes] : platform.files) {
    if (path::temporaryTarget(path::lastComponent(file))) after.temporaries.push_back(file);
  }
  {
    auto lock = TaskStoreLock::acquire(platform);
    after.lockTaken = lock.has_value();
  }
  after.descriptorsLeftOpen = !platform.openDescriptors.empty();
  return after;
}

const CLITaskSnapshot* findTask(const Recovered& after, const std::string& id) {
  for (const CLITaskSnapshot& task : after.tasks) {
    if (task.id.toString() == id) return &task;
  }
  return nullptr;
}

/// One rule the store keeps through any power loss: empty when it holds,
/// else what breaks it.
struct Invariant {
  const char* name;
  std::function<std::string(const Recovered&, const Scene&, bool operationDone)> broken;
};

const Invariant kInvariants[] = {
    {"every task file that exists decodes",
     [](const Recovered& after, const Scene&, bool) {
       return after.firstListing.status == 0 && after.firstListing.err.empty() ? "" : after.firstListing.err;
     }},
    {"no task whose identifier was printed is lost",
     [](const Recovered& after, const Scene& scene, bool operationDone) {
       std::set<std::string> mustSurvive = scene.printed;
       if (operationDone) mustSurvive.insert(scene.printedAtTheEnd.begin(), scene.printedAtTheEnd.end());
       std::string lost;
       for (const std::string& id : mustSurvive) {
         if (id != scene.removing && !findTask(after, id)) lost += id + " ";
       }
       return lost;
     }},
    {"no task is stuck: the worker takes every queued one and ends what a dead worker left",
     [](const Recovered& after, const Scene&, bool) {
       std::string stuck;
       for (const CLITaskSnapshot& task : after.tasks) {
         if (!hasEnded(task.status)) stuck += task.id.toString() + " " + std::string(statusText(task.status)) + " ";
       }
       return stuck;
     }},
    {"no output file lacks its task, a task that succeeded",
     [](const Recovered& after, const Scene&, bool) {
       std::string stray;
       for (const std::string& name : after.outputs) {
         const auto id = taskIdOfOutputFileName(name);
         const CLITaskSnapshot* task = id ? findTask(after, id->toString()) : nullptr;
         if (!task || task->status != CLIAsyncTaskStatus::succeeded) stray += name + " ";
       }
       return stray;
     }},
    {"no output that a record names is missing",
     [](const Recovered& after, const Scene&, bool) {
       std::string missing;
       for (const CLITaskSnapshot& task : after.tasks) {
         for (const auto& file : {task.transcriptPath, task.summaryPath}) {
           if (file && std::ranges::find(after.outputs, path::lastComponent(*file)) == after.outputs.end()) {
             missing += task.id.toString() + " names " + path::lastComponent(*file) + "; ";
           }
         }
       }
       return missing;
     }},
    {"the store lock is never stuck",
     [](const Recovered& after, const Scene&, bool) {
       return after.lockTaken && !after.descriptorsLeftOpen ? "" : "the lock cannot be taken, or a file stays open";
     }},
    {"the worker starts, works and leaves without an error",
     [](const Recovered& after, const Scene&, bool) {
       return after.workerLeftIdle ? after.workerErrors : "it did not leave as an idle worker; " + after.workerErrors;
     }},
    {"no temporary of an interrupted write is left",
     [](const Recovered& after, const Scene&, bool) {
       std::string left;
       for (const std::string& file : after.temporaries) left += file + " ";
       return left;
     }},
};

class PowerLoss : public ::testing::TestWithParam<Operation> {};

TEST_P(PowerLoss, LeavesAStoreThatComesBackWhole) {
  const Operation& operation = GetParam();
  Scene scene;
  operation.before(scene);
  scene.platform.settle();
  operation.run(scene);
  const std::size_t steps = scene.platform.steps().size();
  ASSERT_GT(steps, 0U) << "the operation wrote nothing";

  std::size_t checked = 0;
  int reported = 0;
  for (std::size_t crashAfter = 0; crashAfter <= steps; ++crashAfter) {
    for (const DiskState& state : scene.platform.statesAfter(crashAfter)) {
      FakePlatformServices restarted;
      restarted.environment = scene.platform.environment;
      CrashPlatformServices::restore(state, restarted);
      const Recovered after = recover(restarted, scene.engine);
      ++checked;
      for (const Invariant& invariant : kInvariants) {
        const std::string broken = invariant.broken(after, scene, crashAfter == steps);
        if (broken.empty() || ++reported > 5) continue;
        ADD_FAILURE() << "power lost after step " << crashAfter << " of " << steps
                      << (crashAfter > 0
                              ? " (" + CrashPlatformServices::describe(scene.platform.steps()[crashAfter - 1]) + ")"
                              : "")
                      << ", unflushed steps kept: " << state.kept << "\n  broken: " << invariant.name << ": " << broken;
      }
    }
  }
  std::printf("[ power loss ] %s: %zu disk states checked after %zu crash points\n", operation.name, checked,
              steps + 1);
}

INSTANTIATE_TEST_SUITE_P(StoreOperations, PowerLoss, ::testing::ValuesIn(kOperations),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace bramble::app
