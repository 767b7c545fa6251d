#include "app/queue/worker.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

extern "C" {
#include <libavutil/log.h>
}

#include "app/engine/speech_engines.h"
#include "app/engine/speech_model.h"
#include "app/process/worker_log.h"
#include "app/process/worker_process.h"
#include "app/queue/leftovers.h"
#include "app/queue/outcome_queue.h"
#include "app/queue/recorded_progress.h"
#include "app/queue/task_queue.h"
#include "app/queue/task_runner.h"
#include "app/queue/task_threads.h"
#include "app/queue/worker_stop.h"
#include "base/file_path.h"
#include "store/container.h"
#include "store/container_check.h"

namespace bramble::app {
namespace {

/// With a directory watch naming every change, the full look at the tasks
/// directory is only a safety net (changes made where the watch cannot see,
/// such as another machine on a shared disk).
constexpr auto kWatchedRescanEvery = std::chrono::seconds(30);
/// How often temporaries left by interrupted writes are looked for.
constexpr auto kSweepEvery = std::chrono::minutes(3);
/// How often tasks that other workers hold are checked for a dead worker.
constexpr auto kInterruptedCheckEvery = std::chrono::seconds(5);
/// How often the index of finished tasks is written when it changed.
constexpr auto kIndexSaveEvery = std::chrono::minutes(1);

/// Ends the process while the store lock is held. A tool that enqueues a task
/// takes that lock first and checks for a running worker after, so it either
/// wrote its task before the last look (and this worker would have stayed),
/// or finds this worker already gone and launches a new one: no task is left
/// queued with nobody to run it. The store lock goes with the process. The
/// instance lock goes first, while the store lock is still held: the tool
/// takes a held instance lock for a running worker, and the system releases
/// a dying process's locks in no promised order.
[[noreturn]] void exitHoldingStoreLock(PlatformServices& platform,
                                       const TaskStoreLock& /*held until the process is gone*/,
                                       WorkerInstanceLock& instance) {
  instance.release();
  platform.exitProcess(0);
  std::unreachable();  // exitProcess never returns
}

void removeStaleTemporaries(TaskQueue& queue, WorkerLog& log) {
  auto removed = queue.removeStaleTemporaries();
  if (!removed) {
    log.write("cannot remove the temporaries of interrupted writes: " + removed.error().description);
    return;
  }
  for (const std::string& name : *removed) log.write("removed " + name + ", left by an interrupted write");
}

/// How long a start waits for a worker on its way out to let go of the
/// worker lock: a killed worker first gives back its memory, which takes a
/// moment on a busy machine.
constexpr auto kDepartingWorkerWait = std::chrono::seconds(10);
constexpr auto kDepartingWorkerPoll = std::chrono::milliseconds(20);

/// The worker lock when another process holds it. A running worker of this
/// user keeps it: none, this process leaves. One on its way out lets go of
/// it within moments: this worker waits for that, or it could leave while
/// the tool that started it takes the dying worker for a running one, and a
/// task would stay queued with nobody to run it. Another user's process
/// serves none of this user's tasks: its lock file is replaced, which it
/// notices at its next look (it then takes no more tasks), and the new one
/// locked.
Result<std::optional<WorkerInstanceLock>> lockHeldElsewhere(PlatformServices& platform, WorkerLog& log,
                                                            const std::string& lockPath) {
  const MonotonicInstant giveUp = platform.monotonicNow() + kDepartingWorkerWait;
  // Nothing signals it: each wait is a pause between looks.
  const std::shared_ptr<Semaphore> pause = platform.makeSemaphore();
  bool waitedSaid = false;
  for (;;) {
    switch (workerLockHolder(platform, platform)) {
      case WorkerLockHolder::ourWorker:
        return std::optional<WorkerInstanceLock>();
      case WorkerLockHolder::otherUser:
        log.write(
            "the worker lock is held by another user's process, which serves none of this user's tasks; "
            "replacing its lock file");
        if (auto replaced = platform.writeFileAtomically(lockPath, ""); !replaced) {
          return std::unexpected(std::move(replaced.error()));
        }
        break;
      case WorkerLockHolder::departing:
      case WorkerLockHolder::unseen:
        if (!waitedSaid) log.write("the worker lock is held by a process on its way out; waiting for it");
        waitedSaid = true;
        pause->waitUntil(platform.monotonicNow() + kDepartingWorkerPoll);
        break;
      case WorkerLockHolder::nobody:
        break;
    }
    auto again = WorkerInstanceLock::tryAcquire(platform);
    if (!again || *again || platform.monotonicNow() >= giveUp) return again;
  }
}

void sweepAndLogLeftovers(PlatformServices& platform, const TaskQueue& queue, WorkerLog& log,
                          const std::string& indexPath) {
  auto removed = sweepLeftovers(platform, queue, indexPath);
  if (!removed) {
    log.write("cannot remove what ended tasks left behind: " + removed.error().description);
    return;
  }
  for (const std::string& name : *removed) log.write("removed " + name + ": its task is gone or did not succeed");
}

/// False when the tasks of dead workers could not all be looked at and
/// marked (a full disk, say).
bool markInterruptedTasks(TaskQueue& queue, WorkerLog& log) {
  auto interrupted = queue.failInterruptedTasks();
  if (!interrupted) {
    log.write("cannot check for interrupted tasks: " + interrupted.error().description);
    return false;
  }
  for (const std::string& id : *interrupted) log.write("task " + id + ": marked interrupted (its worker died)");
  return true;
}

/// Whether two settings make the same engine.
bool sameEngineSettings(const WorkerSettings& a, const WorkerSettings& b) {
  return a.modelDirectory == b.modelDirectory && a.whisperModelDirectory == b.whisperModelDirectory &&
         a.whisperModelFile == b.whisperModelFile && a.whisperThreads == b.whisperThreads && a.remote == b.remote;
}

/// Which settings file the settings came from, what was wrong in it, and
/// which environment variables took the place of its values.
void logSettings(WorkerLog& log, const LoadedWorkerSettings& loaded) {
  if (loaded.file.empty()) {
    // Settings handed in as they are, read from no file.
  } else if (loaded.fileRead) {
    log.write("settings: " + loaded.file);
  } else {
    log.write("settings: no " + loaded.file + "; the defaults");
  }
  for (const std::string& warning : loaded.warnings) log.write("settings: " + warning);
  for (const std::string& variable : loaded.environmentOverrides) {
    log.write("settings: the environment sets " + variable);
  }
}

class Dispatcher {
 public:
  Dispatcher(PlatformServices& platform, const SettingsLoader& loadSettings, LoadedWorkerSettings settings,
             const SpeechEngineMaker& makeEngine, std::shared_ptr<const SpeechEngine> engine, WorkerLog& log,
             TaskQueue& queue, WorkerInstanceLock& instance, std::string indexPath, StopSignals& stopSignals)
      : platform_(platform),
        loadSettings_(loadSettings),
        loaded_(std::move(settings)),
        settings_(loaded_.settings),
        threadLimit_(settings_.concurrency),
        makeEngine_(makeEngine),
        log_(log),
        queue_(queue),
        instance_(instance),
        indexPath_(std::move(indexPath)),
        stopSignals_(stopSignals) {
    setup_ = makeSetup(std::move(engine));
  }

  /// Runs tasks until the worker has been idle for the idle limit, or until
  /// another worker took over the container. Returns the exit status.
  int run() {
    const std::string& tasksDirectory = queue_.tasksDirectory();
    // The watch starts before the first full look, so that nothing written
    // in between goes unseen. Without one the worker looks every poll
    // interval, and its watch of nothing is woken by the task threads alone.
    if (settings_.watchDirectory) {
      if (auto watch = platform_.watchForChanges({tasksDirectory})) watch_ = std::move(*watch);
    }
    watching_ = watch_ != nullptr;
    if (!watching_) {
      auto watch = platform_.watchForChanges({});
      if (!watch) {
        log_.write("cannot wait for changes: " + watch.error().description);
        return 1;
      }
      watch_ = std::move(*watch);
    }
    // Queued tasks are looked for first, so that the first claim does not
    // wait for a store full of finished tasks that no index covers yet; the
    // rest is read right after that claim.
    if (auto scanned = queue_.rescanQueuedFirst(); !scanned) {
      log_.write("cannot read the tasks directory: " + scanned.error().description);
      return 1;
    }
    log_.write(watching_
                   ? "watching " + tasksDirectory
                   : "polling " + tasksDirectory + " every " + std::to_string(settings_.pollInterval.count()) + " ms");
    TaskThreads threads(
        threadLimit_,
        [this]() -> TaskThreads::TaskBody {
          auto slot = std::make_shared<RecognizerSlot>();
          auto used = std::make_shared<std::shared_ptr<const TaskSetup>>();
          return [this, slot, used](const StoredTask& task) {
            // A task runs with the settings of its start, whatever changes
            // meanwhile; the recognisers of an engine that was replaced go
            // before the new engine loads its own.
            std::shared_ptr<const TaskSetup> setup = currentSetup();
            if (*used && (*used)->engine != setup->engine) *slot = RecognizerSlot();
            *used = setup;
            // Shows how far the task has come and stops it once the tool has
            // cancelled or removed it.
            RecordedTaskProgress progress(platform_, queue_.workerId(), task);
            (void)runTask(setup->environment, *slot, task, progress);
          };
        },
        [this] { watch_->wake(); });
    stopSignals_.start([this](int signal) {
      stopSignal_ = signal;
      watch_->wake();
    });

    lastActivity_ = platform_.monotonicNow();
    lastRescan_ = lastActivity_;
    lastSweep_ = lastActivity_;
    lastInterruptedCheck_ = lastActivity_;
    removeStaleTemporaries(queue_, log_);
    for (;;) {
      if (const int signal = stopSignal_.load(); signal != 0) stopFor(signal, threads);
      learnChanges();
      outcomes_.retry();
      const bool theWorker = stillTheWorker();
      if (theWorker) claimWhileRoom(threads);
      if (!fullLookDone_) finishFirstLook();
      lookAfterTheStore();
      if (!theWorker) {
        // Another worker runs the queue now; this one finishes what it holds.
        if (threads.busy() == 0 && outcomes_.pending() == 0) {
          log_.write(refused_ ? "exiting" : "another worker holds the worker lock now; exiting");
          return refused_ ? 1 : 0;
        }
      } else if (const std::size_t busy = threads.busy(); busy > 0) {
        // A task thread ends its task before it wakes this loop, which may
        // look in between (woken by the task's own record, or at a poll):
        // idle time counts from a look that still saw a task in hand, never
        // from the claim before a long task.
        lastActivity_ = platform_.monotonicNow();
      } else if (platform_.monotonicNow() - lastActivity_ >= settings_.idleLimit && leaveIfStillIdle()) {
        return 0;
      }
      waitForChange(threads.busy());
    }
  }

 private:
  /// A stop signal came: records the tasks in hand as interrupted by it,
  /// and leaves as an idle worker does, holding the store lock.
  [[noreturn]] void stopFor(int signal, TaskThreads& threads) {
    const std::string name = signalName(signal);
    log_.write("received " + name + "; recording the tasks in hand and stopping");
    outcomes_.retry(/*all=*/true);
    for (const std::string& id : recordStoppedTasks(platform_, queue_, threads.inHand(), signal)) {
      log_.write("task " + id + ": marked interrupted (" + name + ")");
    }
    saveIndex();
    log_.write(stoppedLine("stopped by " + name));
    auto lock = TaskStoreLock::acquire(platform_);
    if (!lock) platform_.exitProcess(0);
    exitHoldingStoreLock(platform_, *lock, instance_);
  }

  std::string stoppedLine(const std::string& how) const { return "worker " + queue_.workerId() + " " + how; }

  /// Brings what the queue knows up to date: the files a watch named, or
  /// the whole directory when that is due or track was lost; every few
  /// minutes the full look also clears stale temporaries.
  void learnChanges() {
    const MonotonicInstant now = platform_.monotonicNow();
    const auto rescanEvery = watching_ ? kWatchedRescanEvery : settings_.pollInterval;
    if (changes_.lostTrack || now - lastRescan_ >= rescanEvery || now - lastSweep_ >= kSweepEvery) {
      lastRescan_ = now;
      changes_ = {};
      // A full look also shows the temporaries of interrupted writes.
      if (report(queue_.rescan(), "cannot read the tasks directory") && now - lastSweep_ >= kSweepEvery) {
        lastSweep_ = now;
        removeStaleTemporaries(queue_, log_);
      }
    } else if (!changes_.names.empty()) {
      report(queue_.refresh(std::exchange(changes_, {}).names), "cannot read the tasks directory");
    }
    for (const std::string& name : queue_.takeUnreadable()) {
      if (reportedUnreadable_.insert(name).second) log_.write("ignoring " + name + ": not a readable task record");
    }
  }

  /// Reads what the first look passed over, then ends the tasks that a dead
  /// worker left running and removes what ended tasks left behind: only now
  /// are all of them known.
  void finishFirstLook() {
    fullLookDone_ = true;
    const bool everyTaskKnown = report(queue_.rescan(), "cannot read the tasks directory");
    interruptedUnmarked_ = !markInterruptedTasks(queue_, log_);
    // Only with every task known can a file be told to have outlived its task.
    if (everyTaskKnown) sweepAndLogLeftovers(platform_, queue_, log_, indexPath_);
  }

  /// Housekeeping that does not wait for a change: tasks of workers that
  /// died, the index.
  void lookAfterTheStore() {
    const MonotonicInstant now = platform_.monotonicNow();
    if (now - lastIndexSave_ >= kIndexSaveEvery) {
      lastIndexSave_ = now;
      saveIndex();
    }
    if (now - lastInterruptedCheck_ >= kInterruptedCheckEvery && taking_) {
      lastInterruptedCheck_ = now;
      interruptedUnmarked_ = !markInterruptedTasks(queue_, log_);
    }
  }

  /// True while this process is the container's one worker.
  bool stillTheWorker() {
    if (!taking_) return false;
    bool retaken = false;
    taking_ = instance_.stillHeld(&retaken);
    if (retaken) log_.write("the worker lock file was removed or replaced; locked it again");
    if (!taking_) log_.write("another worker took the worker lock; taking no more tasks");
    return taking_;
  }

  void claimWhileRoom(TaskThreads& threads) {
    if (threads.busy() < settings_.concurrency && queue_.anyQueued()) reloadSettings();
    while (threads.busy() < settings_.concurrency) {
      std::optional<StoredTask> task = claim();
      if (!task) return;
      threads.hand(std::move(*task));
      lastActivity_ = platform_.monotonicNow();
    }
  }

  std::optional<StoredTask> claim() {
    // A tasks directory swapped for a link since the start: its files are
    // not this container's tasks.
    if (auto refused = containerDirectoryRefusal(platform_, kTasksDirectoryName)) {
      log_.write("refusing the container: " + *refused + "; taking no more tasks");
      taking_ = false;
      refused_ = true;
      return std::nullopt;
    }
    auto claimed = queue_.claimNext();
    if (!claimed) {
      // Retried at the next change; said once, not every second.
      if (claimed.error().description != lastClaimError_) {
        log_.write("cannot claim a task: " + claimed.error().description);
      }
      lastClaimError_ = claimed.error().description;
      return std::nullopt;
    }
    lastClaimError_.clear();
    if (!*claimed) return std::nullopt;
    log_.write("claimed task " + (*claimed)->record.id.toString());
    return std::move(*claimed);
  }

  /// Exits when nothing is queued, deciding and exiting under the store
  /// lock. Returns false when a task arrived at the last moment, or an
  /// outcome or a dead worker's task still waits to be recorded, true when
  /// the store lock cannot be had (the caller leaves).
  bool leaveIfStillIdle() {
    if (outcomes_.pending() > 0) {
      // The record must end with the true outcome before the worker goes.
      outcomes_.retry(/*all=*/true);
      if (outcomes_.pending() > 0) return false;
    }
    // Nor may a dead worker's task that this one could not mark stay
    // running: no other worker may come to mark it.
    if (interruptedUnmarked_ && taking_) {
      lastInterruptedCheck_ = platform_.monotonicNow();
      interruptedUnmarked_ = !markInterruptedTasks(queue_, log_);
      if (interruptedUnmarked_) {
        lastActivity_ = platform_.monotonicNow();
        return false;
      }
    }
    saveIndex();
    auto lock = TaskStoreLock::acquire(platform_);
    if (!lock) {
      log_.write("idle; exiting (store lock unavailable: " + lock.error().description + ")");
      return true;
    }
    // Whatever was written before this hold of the lock is known to the
    // watch by now: a look at what it holds, without waiting.
    ObservedChanges changes;
    if (watching_) {
      changes = watch_->waitForChanges(platform_.monotonicNow());
    } else {
      changes.lostTrack = true;
    }
    changes.names.merge(changes_.names);
    changes_ = {};
    auto learnt = changes.lostTrack ? queue_.rescanLocked(*lock) : queue_.refreshLocked(changes.names, *lock);
    // A queued task that this worker fails to claim is not work it can
    // do: it stays queued for the next worker instead of keeping this
    // one alive for ever.
    if (!learnt || !queue_.anyQueued() || !lastClaimError_.empty()) {
      log_.write("idle for " + std::to_string(settings_.idleLimit.count()) + " ms; exiting");
      log_.write(stoppedLine("stopped (exit status 0)"));
      exitHoldingStoreLock(platform_, *lock, instance_);
    }
    lastActivity_ = platform_.monotonicNow();
    return false;
  }

  /// Sleeps until a task thread is free again, the watch reports a change,
  /// or something is due (idle limit, poll, outcome retry).
  void waitForChange(std::size_t busy) {
    auto until = platform_.monotonicNow() + settings_.pollInterval;
    if (busy == 0 && taking_) {
      until = std::min(until, lastActivity_ + settings_.idleLimit + std::chrono::milliseconds(1));
    }
    if (const auto retry = outcomes_.nextRetry()) until = std::min(until, *retry);
    const ObservedChanges changes = watch_->waitForChanges(until);
    // A task ended (a thread is free again), or may have ended while this
    // one slept: idle time starts now.
    if (changes.woken || busy > 0) lastActivity_ = platform_.monotonicNow();
    changes_.names.insert(changes.names.begin(), changes.names.end());
    changes_.lostTrack = changes_.lostTrack || changes.lostTrack;
  }

  /// What the task threads run a task with: the engine and the limits of
  /// the settings at the task's start.
  struct TaskSetup {
    std::shared_ptr<const SpeechEngine> engine;
    TaskEnvironment environment;
  };

  std::shared_ptr<const TaskSetup> makeSetup(std::shared_ptr<const SpeechEngine> engine) {
    const SpeechEngine& used = *engine;
    return std::make_shared<const TaskSetup>(
        TaskSetup{std::move(engine),
                  TaskEnvironment{platform_, queue_, outcomes_, log_, used, settings_.maximumAudioHours * 3600}});
  }

  std::shared_ptr<const TaskSetup> currentSetup() {
    const std::lock_guard hold(setupMutex_);
    return setup_;
  }

  /// Reads the settings again; when they changed, the next tasks run with
  /// the new ones.
  void reloadSettings() {
    LoadedWorkerSettings fresh = loadSettings_();
    if (fresh == loaded_) return;
    log_.write("the settings changed; the next tasks run with the new ones");
    logSettings(log_, fresh);
    const WorkerSettings before = settings_;
    loaded_ = std::move(fresh);
    WorkerSettings& now = loaded_.settings;
    if (now.concurrency > threadLimit_) {
      log_.write("up to " + std::to_string(threadLimit_) + " tasks at once until the next start (the settings say " +
                 std::to_string(now.concurrency) + ")");
      now.concurrency = threadLimit_;
    }
    if (now.watchDirectory != before.watchDirectory) {
      log_.write(std::string(before.watchDirectory ? "watching" : "polling") +
                 " the tasks directory until the next start");
      now.watchDirectory = before.watchDirectory;
    }
    std::shared_ptr<const SpeechEngine> engine = currentSetup()->engine;
    if (!sameEngineSettings(now, before)) {
      engine = makeEngine_(now, log_);
    }
    auto setup = makeSetup(std::move(engine));
    const std::lock_guard hold(setupMutex_);
    setup_ = std::move(setup);
  }

  void saveIndex() {
    if (auto saved = queue_.saveIndex(indexPath_); !saved) {
      log_.write("cannot save the index of finished tasks: " + saved.error().description);
    }
  }

  bool report(const Result<void>& result, const std::string& what) {
    if (!result) log_.write(what + ": " + result.error().description);
    return static_cast<bool>(result);
  }

  PlatformServices& platform_;
  /// The outcomes of the tasks on their way into the records.
  OutcomeQueue outcomes_{platform_};
  const SettingsLoader& loadSettings_;
  LoadedWorkerSettings loaded_;
  /// The settings in force (within `loaded_`).
  WorkerSettings& settings_;
  /// The task threads there are: the concurrency at the start.
  const unsigned threadLimit_;
  const SpeechEngineMaker& makeEngine_;
  std::mutex setupMutex_;
  std::shared_ptr<const TaskSetup> setup_;
  WorkerLog& log_;
  TaskQueue& queue_;
  WorkerInstanceLock& instance_;
  const std::string indexPath_;
  StopSignals& stopSignals_;
  /// The stop signal that came, or 0.
  std::atomic<int> stopSignal_ = 0;
  /// The watch of the tasks directory, or of nothing when the directory
  /// cannot be watched; the task threads wake it when they finish a task.
  std::unique_ptr<ChangeWatch> watch_;
  bool watching_ = false;
  bool taking_ = true;
  /// The container was refused while the worker ran.
  bool refused_ = false;
  /// The last look for tasks of dead workers failed.
  bool interruptedUnmarked_ = false;
  /// Whether the whole tasks directory has been read since the start.
  bool fullLookDone_ = false;
  /// What the watch reported and the queue has not learnt yet.
  struct PendingChanges {
    std::set<std::string> names;
    bool lostTrack = false;
  };
  PendingChanges changes_;
  MonotonicInstant lastActivity_;
  MonotonicInstant lastRescan_;
  MonotonicInstant lastSweep_;
  MonotonicInstant lastIndexSave_;
  MonotonicInstant lastInterruptedCheck_;
  std::string lastClaimError_;
  std::set<std::string> reportedUnreadable_;
};

}  // namespace

EngineSettings engineSettings(const WorkerSettings& settings) {
  RemoteTuning tuning;
  tuning.pieceSeconds = std::chrono::duration<double>(settings.remote.maximumPieceLength).count();
  return EngineSettings{settings.modelDirectory,
                        settings.whisperModelDirectory,
                        settings.whisperModelFile,
                        settings.whisperThreads,
                        settings.remote.endpoints,
                        settings.remote.beforeLocalEngines,
                        tuning};
}

int runWorker(PlatformServices& platform, const WorkerSettings& settings, const SpeechEngineMaker& makeEngine) {
  const SettingsLoader fixed = [&settings] {
    LoadedWorkerSettings loaded;
    loaded.settings = settings;
    return loaded;
  };
  return runWorker(platform, fixed, makeEngine);
}

int runWorker(PlatformServices& platform, const SettingsLoader& loadSettings, const SpeechEngineMaker& makeEngine) {
  // Before any thread starts, so that every thread leaves the stop signals
  // to the one that waits for them.
  const std::unique_ptr<StopSignals> stopSignals = platform.holdStopSignals();
  // Nothing is made or written in a container that is not this user's, not
  // even the log: the reason goes to standard error alone.
  auto container = appGroupContainerURL(platform);
  if (!container) {
    std::fputs("Bramble: no container of this user (HOME is unset, or another user's); exiting\n", stderr);
    return 1;
  }
  if (auto refused = containerRefusal(platform)) {
    std::fputs(("Bramble: " + *refused + " Exiting.\n").c_str(), stderr);
    return 1;
  }
  if (!platform.createDirectory(*container)) return 1;

  WorkerLog log;
  (void)log.open(platform, path::appendComponent(*container, kWorkerLogFileName));
  // Whatever a library prints lands in the log, never on a terminal.
  log.redirect({STDOUT_FILENO, STDERR_FILENO});
  log.logCrashes();

  auto instance = WorkerInstanceLock::tryAcquire(platform);
  if (instance && !*instance)
    instance = lockHeldElsewhere(platform, log, path::appendComponent(*container, kWorkerLockFileName));
  if (!instance) {
    log.write("cannot take the worker lock: " + instance.error().description);
    return 1;
  }
  if (!*instance) {
    log.write("another worker is running; exiting");
    return 0;
  }

  const std::string workerId = currentWorkerId(platform);
  LoadedWorkerSettings loaded = loadSettings();
  const WorkerSettings& settings = loaded.settings;
  log.write("worker " + workerId + " started: up to " + std::to_string(settings.concurrency) +
            " tasks at once, idle limit " + std::to_string(settings.idleLimit.count()) + " ms, models in " +
            settings.modelDirectory + " and " +
            (settings.whisperModelDirectory.empty() ? "(no Whisper model directory)" : settings.whisperModelDirectory) +
            (settings.whisperModelFile ? " and " + *settings.whisperModelFile : ""));
  logSettings(log, loaded);
  av_log_set_level(AV_LOG_QUIET);
  std::shared_ptr<const SpeechEngine> engine = makeEngine(settings, log);

  if (auto refused = containerDirectoryRefusal(platform, kTasksDirectoryName)) {
    log.write("refusing the container: " + *refused);
    return 1;
  }
  auto tasksDirectory = ensureContainerDirectory(platform, kTasksDirectoryName);
  if (!tasksDirectory) {
    log.write("cannot use the tasks directory: " + tasksDirectory.error().description);
    log.write("worker " + workerId + " stopped (exit status 1)");
    return 1;
  }

  const std::string host = platform.hostName();
  const auto self = platform.processFacts(platform.processId());
  const std::string executable = self ? executableName(self->executablePath) : "";
  TaskQueue queue(platform, workerId, *tasksDirectory, [&platform, &host, &executable](const std::string& worker) {
    return workerMayBeAlive(worker, host, executable,
                            [&platform](int processId) { return platform.processFacts(processId); });
  });
  const std::string indexPath = path::appendComponent(*container, kWorkerIndexFileName);
  queue.loadIndex(indexPath);

  const int status = Dispatcher(platform, loadSettings, std::move(loaded), makeEngine, std::move(engine), log, queue,
                                **instance, indexPath, *stopSignals)
                         .run();
  log.write("worker " + workerId + " stopped (exit status " + std::to_string(status) + ")");
  return status;
}

}  // namespace bramble::app
