#include "app/worker.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "app/directory_watcher.h"
#include "app/instance_lock.h"
#include "app/pocketsphinx_recognizer.h"
#include "app/recorded_progress.h"
#include "app/speech_model.h"
#include "app/task_queue.h"
#include "app/task_runner.h"
#include "app/worker_log.h"
#include "platform/file_path.h"
#include "store/container.h"

namespace bramble::app {
namespace {

using Clock = std::chrono::steady_clock;

/// Wakes the dispatcher's poll() from the task threads.
class WakeSignal {
 public:
  WakeSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;
  ~WakeSignal() {
    if (fd_ != -1) ::close(fd_);
  }
  int descriptor() const { return fd_; }
  void signal() {
    const std::uint64_t one = 1;
    (void)!::write(fd_, &one, sizeof one);
  }
  void drain() {
    std::uint64_t count = 0;
    (void)!::read(fd_, &count, sizeof count);
  }

 private:
  int fd_;
};

/// The task threads: each takes claimed tasks from a shared queue and runs
/// them with its own recognisers. Threads are started as the work needs
/// them, up to the limit, and kept for the worker's life.
class TaskThreads {
 public:
  TaskThreads(const TaskEnvironment& environment, unsigned limit, WakeSignal& wake)
      : environment_(environment), wake_(wake), limit_(limit) {}
  TaskThreads(const TaskThreads&) = delete;
  TaskThreads& operator=(const TaskThreads&) = delete;
  ~TaskThreads() {
    {
      const std::lock_guard hold(mutex_);
      stopping_ = true;
    }
    ready_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }

  /// Tasks handed over and not finished yet.
  std::size_t busy() {
    const std::lock_guard hold(mutex_);
    return busy_;
  }

  void hand(StoredTask task) {
    {
      const std::lock_guard hold(mutex_);
      pending_.push_back(std::move(task));
      ++busy_;
      // A thread, and with it a recogniser, is added only when every
      // existing one is busy: one task after another stays on the first
      // thread and its loaded model instead of loading a model per thread.
      if (busy_ > threads_.size() && threads_.size() < limit_) threads_.emplace_back([this] { serve(); });
    }
    ready_.notify_one();
  }

 private:
  void serve() {
    RecognizerSlot slot;
    for (;;) {
      std::unique_lock hold(mutex_);
      ready_.wait(hold, [this] { return stopping_ || !pending_.empty(); });
      if (pending_.empty()) return;
      StoredTask task = std::move(pending_.front());
      pending_.pop_front();
      hold.unlock();
      {
        // Shows how far the task has come and stops it once the tool has
        // cancelled or removed it.
        RecordedTaskProgress progress(environment_.platform, environment_.queue.workerId(), task);
        (void)runTask(environment_, slot, task, progress);
      }
      hold.lock();
      --busy_;
      hold.unlock();
      wake_.signal();
    }
  }

  const TaskEnvironment& environment_;
  WakeSignal& wake_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<StoredTask> pending_;
  const unsigned limit_;
  std::size_t busy_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

std::optional<long> wholeNumber(std::string_view text) {
  long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<double> decimalNumber(std::string_view text) {
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

/// Ends the process while the store lock is held. A tool that enqueues a task
/// takes that lock first and checks for a running worker after, so it either
/// wrote its task before the last look (and this worker would have stayed),
/// or finds this worker already gone and launches a new one: no task is left
/// queued with nobody to run it. The lock goes with the process.
[[noreturn]] void exitHoldingStoreLock(const TaskStoreLock& /*held until the process is gone*/) { ::_exit(0); }

class Dispatcher {
 public:
  Dispatcher(PlatformServices& platform, const WorkerSettings& settings, WorkerLog& log, TaskQueue& queue,
             const SpeechEngine& engine)
      : platform_(platform), settings_(settings), log_(log), queue_(queue), engine_(engine) {}

  int run(const std::string& tasksDirectory) {
    DirectoryWatcher watcher;
    const bool watching = settings_.watchDirectory && watcher.start(tasksDirectory);
    log_.write(watching ? "watching " + tasksDirectory : "polling " + tasksDirectory + " every " +
                                                             std::to_string(settings_.pollInterval.count()) + " ms");
    WakeSignal wake;
    const TaskEnvironment environment{platform_, queue_, log_, engine_, settings_.maximumAudioHours * 3600};
    TaskThreads threads(environment, settings_.concurrency, wake);

    // With a watch, a full read of the tasks directory follows every change;
    // the timed one is only a safety net against missed events.
    const auto rescanEvery = watching ? settings_.pollInterval * 5 : settings_.pollInterval;
    auto lastActivity = Clock::now();
    auto lastScan = Clock::time_point{};
    bool scanNeeded = true;
    for (;;) {
      if (scanNeeded || Clock::now() - lastScan >= rescanEvery) {
        lastScan = Clock::now();
        scanNeeded = false;
        while (threads.busy() < settings_.concurrency) {
          std::optional<StoredTask> task = claim();
          if (!task) break;
          threads.hand(std::move(*task));
          lastActivity = Clock::now();
        }
      }

      if (threads.busy() == 0 && Clock::now() - lastActivity >= settings_.idleLimit) {
        auto lock = TaskStoreLock::acquire(platform_);
        if (!lock) {
          log_.write("idle; exiting (store lock unavailable: " + lock.error().description + ")");
          return 0;
        }
        auto queued = queue_.anyQueuedLocked();
        // A queued task that this worker fails to claim is not work it can
        // do: it stays queued for the next worker instead of keeping this
        // one alive for ever.
        if (!queued || !*queued || !lastClaimError_.empty()) {
          log_.write("idle for " + std::to_string(settings_.idleLimit.count()) + " ms; exiting");
          exitHoldingStoreLock(*lock);
        }
        // A task arrived at the last moment.
        scanNeeded = true;
        lastActivity = Clock::now();
        continue;
      }

      auto wait = settings_.pollInterval;
      if (threads.busy() == 0) {
        const auto idleLeft =
            std::chrono::duration_cast<std::chrono::milliseconds>(settings_.idleLimit - (Clock::now() - lastActivity));
        wait = std::clamp(idleLeft + std::chrono::milliseconds(1), std::chrono::milliseconds(1), wait);
      }
      pollfd descriptors[2] = {{wake.descriptor(), POLLIN, 0}, {watcher.descriptor(), POLLIN, 0}};
      const int ready = ::poll(descriptors, watching ? 2 : 1, static_cast<int>(wait.count()));
      if (ready > 0) {
        if (descriptors[0].revents != 0) {
          wake.drain();
          scanNeeded = true;  // a thread is free again
          lastActivity = Clock::now();
        }
        if (watching && descriptors[1].revents != 0 && watcher.drain()) scanNeeded = true;
      }
    }
  }

 private:
  std::optional<StoredTask> claim() {
    std::vector<std::string> unreadable;
    auto claimed = queue_.claimNext(&unreadable);
    for (const std::string& name : unreadable) {
      if (reportedUnreadable_.insert(name).second) log_.write("ignoring " + name + ": not a readable task record");
    }
    if (!claimed) {
      // Retried at the next scan; said once, not every second.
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

  PlatformServices& platform_;
  const WorkerSettings& settings_;
  WorkerLog& log_;
  TaskQueue& queue_;
  const SpeechEngine& engine_;
  std::string lastClaimError_;
  std::set<std::string> reportedUnreadable_;
};

}  // namespace

std::string currentWorkerId() {
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') std::snprintf(host, sizeof host, "localhost");
  return std::string(host) + ":" + std::to_string(::getpid());
}

WorkerSettings workerSettingsFromEnvironment(PlatformServices& platform) {
  WorkerSettings settings;
  const unsigned cores = std::max(1U, std::thread::hardware_concurrency());
  settings.concurrency = cores;
  if (auto text = platform.environmentValue("BRAMBLE_WORKER_CONCURRENCY")) {
    if (auto value = wholeNumber(*text); value && *value >= 1) {
      settings.concurrency = static_cast<unsigned>(std::min<long>(*value, cores));
    }
  }
  if (auto text = platform.environmentValue("BRAMBLE_WORKER_IDLE_SECONDS")) {
    if (auto value = decimalNumber(*text); value && *value >= 0 && *value < 1e6) {
      settings.idleLimit = std::chrono::milliseconds(std::llround(*value * 1000));
    }
  }
  if (auto text = platform.environmentValue("BRAMBLE_WORKER_WATCH"); text && *text == "poll") {
    settings.watchDirectory = false;
  }
  if (auto text = platform.environmentValue("BRAMBLE_WORKER_MAX_AUDIO_HOURS")) {
    if (auto value = decimalNumber(*text); value && *value > 0 && *value < 1e6) settings.maximumAudioHours = *value;
  }
  settings.modelDirectory = speechModelDirectory(platform.environmentValue("BRAMBLE_SPEECH_MODEL_DIR"));
  return settings;
}

int runWorker(PlatformServices& platform, const WorkerSettings& settings) {
  auto container = appGroupContainerURL(platform);
  if (!container) return 1;
  if (!platform.createDirectory(*container)) return 1;

  WorkerLog log;
  (void)log.open(path::appendComponent(*container, kWorkerLogFileName));
  if (log.descriptor() != -1) {
    // Whatever a library prints lands in the log, never on a terminal.
    ::dup2(log.descriptor(), STDOUT_FILENO);
    ::dup2(log.descriptor(), STDERR_FILENO);
  }

  auto instance = InstanceLock::tryAcquire(path::appendComponent(*container, kWorkerLockFileName));
  if (!instance) {
    log.write("cannot take the worker lock: " + instance.error().description);
    return 1;
  }
  if (!*instance) {
    log.write("another worker is running; exiting");
    return 0;
  }

  const std::string workerId = currentWorkerId();
  log.write("worker " + workerId + " started: up to " + std::to_string(settings.concurrency) + " tasks at once, idle limit " +
            std::to_string(settings.idleLimit.count()) + " ms, models in " + settings.modelDirectory);
  av_log_set_level(AV_LOG_QUIET);
  const PocketSphinxEngine engine(settings.modelDirectory,
                                  [&log](std::string_view line) { log.write("recogniser: " + std::string(line)); });

  auto tasksDirectory = ensureContainerDirectory(platform, kTasksDirectoryName);
  if (!tasksDirectory) {
    log.write("cannot use the tasks directory: " + tasksDirectory.error().description);
    return 1;
  }

  TaskQueue queue(platform, workerId);
  auto interrupted = queue.failInterruptedTasks();
  if (!interrupted) {
    log.write("cannot check for interrupted tasks: " + interrupted.error().description);
    return 1;
  }
  for (const std::string& id : *interrupted) log.write("task " + id + ": marked interrupted (its worker died)");

  return Dispatcher(platform, settings, log, queue, engine).run(*tasksDirectory);
}

}  // namespace bramble::app
