#include "cli/task_waiter.h"

#include <algorithm>
#include <memory>
#include <set>

#include "cli/error_codes.h"
#include "launcher/app_bundle.h"
#include "launcher/running_workers.h"
#include "launcher/worker_launcher.h"
#include "store/container.h"
#include "store/task_files.h"

namespace bramble {
namespace {

using std::chrono::milliseconds;

/// With a display, it is redrawn this often (the elapsed time moves on);
/// without a change watch, the task is looked at this often.
constexpr milliseconds kLookInterval{1'000};

class TaskWaiter {
 public:
  TaskWaiter(PlatformServices& platform, const Uuid& id, const TaskWaitOptions& options)
      : platform_(platform), id_(id), options_(options), start_(platform.monotonicNow()) {
    if (options.timeout) deadline_ = start_ + *options.timeout;
  }

  TaskWaitOutcome run() {
    // The watch starts before the first look, so no change after that look
    // can go unnoticed.
    auto tasks = ensureContainerDirectory(platform_, kTasksDirectoryName);
    if (!tasks) return {TaskWaitOutcome::Kind::readFailed, std::nullopt, tasks.error().description};
    if (auto watch = platform_.watchForChanges({*tasks})) watch_ = std::move(*watch);

    for (;;) {
      auto loaded = withTaskStoreLock(platform_, [&] { return loadOwnTask(platform_, id_); });
      if (!loaded) return {TaskWaitOutcome::Kind::readFailed, std::nullopt, loaded.error().description};
      if (!*loaded) return {TaskWaitOutcome::Kind::notFound, std::nullopt, {}};
      const CLITaskSnapshot& record = **loaded;
      if (hasEnded(record.status)) return {TaskWaitOutcome::Kind::ended, record, {}};

      MonotonicInstant now = platform_.monotonicNow();
      show(record, now);
      if (deadline_ && now >= *deadline_) return {TaskWaitOutcome::Kind::timedOut, record, {}};

      if (!workerWatched() && now >= nextWorkerLook_) {
        if (auto failed = makeSureAWorkerRuns()) return {TaskWaitOutcome::Kind::launchFailed, std::nullopt, *failed};
        now = platform_.monotonicNow();
        nextWorkerLook_ = now + kWorkerRelaunchInterval;
      }
      sleepUntilSomethingHappens(now);
    }
  }

 private:
  bool workerWatched() const { return !watchedWorkers_.empty() && !cannotWatchProcesses_; }

  void show(const CLITaskSnapshot& record, MonotonicInstant now) {
    if (!options_.observer) return;
    TaskWaitState state;
    state.status = record.status;
    state.elapsed = std::chrono::duration_cast<milliseconds>(now - start_);
    if (record.status != CLIAsyncTaskStatus::queued) state.progress = readTaskProgress(platform_, id_);
    options_.observer(state);
  }

  /// Finds the worker's running instances and watches them; starts the
  /// worker, as the enqueue command does, when none runs. The failure's
  /// message, or none.
  std::optional<std::string> makeSureAWorkerRuns() {
    if (!bundle_) {
      bundle_ = resolveAppBundle(platform_, options_.appBundleOption);
      if (!bundle_) return std::string(kBundleNotFoundMessage);
    }
    std::vector<int> running = liveInstances();
    if (running.empty()) {
      if (auto launched = launchWorkerIfNeeded(platform_, *bundle_); !launched) return launched.error().description;
      lastLaunch_ = platform_.monotonicNow();
      running = liveInstances();
    }
    for (const int processId : running) {
      if (watch_ && watch_->watchProcess(processId)) {
        watchedWorkers_.insert(processId);
      } else {
        cannotWatchProcesses_ = true;
      }
    }
    return std::nullopt;
  }

  std::vector<int> liveInstances() { return liveWorkers(platform_, *bundle_); }

  void sleepUntilSomethingHappens(MonotonicInstant now) {
    std::optional<MonotonicInstant> wake = deadline_;
    const auto atMost = [&wake](MonotonicInstant instant) { wake = wake ? std::min(*wake, instant) : instant; };
    if (options_.observer || !watch_) atMost(now + kLookInterval);
    // Nobody to watch: the next look for a worker is due then.
    if (!workerWatched()) atMost(nextWorkerLook_);

    if (!watch_) {
      platform_.makeSemaphore()->waitUntil(*wake);
      return;
    }
    const ObservedChanges changes = watch_->waitForChanges(wake);
    for (const int processId : changes.endedProcesses) watchedWorkers_.erase(processId);
    // The last worker went: look for one at once, as the task may now have
    // nobody to end it; but a worker this wait started that did not stay is
    // not started again before the interval is over.
    if (!changes.endedProcesses.empty() && watchedWorkers_.empty()) {
      nextWorkerLook_ = platform_.monotonicNow();
      if (lastLaunch_) nextWorkerLook_ = std::max(nextWorkerLook_, *lastLaunch_ + kWorkerRelaunchInterval);
    }
  }

  PlatformServices& platform_;
  const Uuid id_;
  const TaskWaitOptions& options_;
  const MonotonicInstant start_;
  std::optional<MonotonicInstant> deadline_;
  std::unique_ptr<ChangeWatch> watch_;
  std::optional<std::string> bundle_;
  std::set<int> watchedWorkers_;
  bool cannotWatchProcesses_ = false;
  MonotonicInstant nextWorkerLook_{};
  std::optional<MonotonicInstant> lastLaunch_;
};

}  // namespace

TaskWaitOutcome waitForTask(PlatformServices& platform, const Uuid& id, const TaskWaitOptions& options) {
  return TaskWaiter(platform, id, options).run();
}

}  // namespace bramble
