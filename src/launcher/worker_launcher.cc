#include "launcher/worker_launcher.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>

#include "launcher/app_bundle.h"
#include "launcher/running_workers.h"
#include "store/container.h"

namespace bramble {
namespace {

/// Shared by the launcher and the completion handler, which may run after the
/// launcher has stopped waiting; whichever lets go last frees it. The mutex
/// serializes the handler's store with the launcher's read when the deadline
/// and the report meet.
struct LaunchCompletionState {
  std::mutex mutex;
  std::optional<Error> error;
  bool reported = false;
  std::shared_ptr<Semaphore> semaphore;
};

constexpr std::chrono::milliseconds kVisiblePollInterval{10};

bool instanceRuns(LauncherSystem system, const std::string& bundle) { return !liveWorkers(system, bundle).empty(); }

}  // namespace

Result<void> launchWorkerIfNeeded(LauncherSystem system, const std::string& bundle) {
  if (!workerExecutableURL(system, bundle)) {
    return std::unexpected(makeCLIError(CLIErrorCode::workerExecutableNotFound));
  }
  // Check and launch under the launch lock, so that tools starting at once
  // start one worker between them. It is released on every way out.
  const auto launchLock = WorkerLaunchLock::acquire(system.store());
  // A worker holding its lock is proof enough, and far cheaper to see than
  // a look through every process on the machine.
  if (workerHoldsInstanceLock(system) || instanceRuns(system, bundle)) return {};

  auto state = std::make_shared<LaunchCompletionState>();
  state->semaphore = system.clock.makeSemaphore();
  system.otherProcesses.openApplication(bundle, {std::string(kWorkerArgument)}, [state](std::optional<Error> error) {
    {
      std::lock_guard hold(state->mutex);
      state->error = std::move(error);
      state->reported = true;
    }
    state->semaphore->signal();
  });
  state->semaphore->waitUntil(system.clock.monotonicNow() + kWorkerLaunchWaitLimit);

  {
    std::lock_guard hold(state->mutex);
    if (state->error) return std::unexpected(*state->error);
    // Without a report there is no sign of a process to wait for.
    if (!state->reported) return {};
  }

  // Nothing signals this semaphore: each wait is a pause between looks.
  const auto pause = system.clock.makeSemaphore();
  const MonotonicInstant giveUp = system.clock.monotonicNow() + kWorkerVisibleWaitLimit;
  while (!instanceRuns(system, bundle) && system.clock.monotonicNow() < giveUp) {
    pause->waitUntil(std::min(giveUp, system.clock.monotonicNow() + kVisiblePollInterval));
  }
  return {};
}

}  // namespace bramble
