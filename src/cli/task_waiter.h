#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "model/task_snapshot.h"
#include "platform/platform_services.h"
#include "store/task_progress.h"

namespace bramble {

/// What a progress display shows at each look at the task.
struct TaskWaitState {
  CLIAsyncTaskStatus status = CLIAsyncTaskStatus::queued;
  /// Since the wait began.
  std::chrono::milliseconds elapsed{0};
  /// The worker's last report while the task runs or is summarised.
  std::optional<TaskProgressReport> progress;
};

struct TaskWaitOptions {
  /// None: wait as long as it takes.
  std::optional<std::chrono::milliseconds> timeout;
  /// The "--app-bundle" value, to find the worker as the enqueue command does.
  std::optional<std::string> appBundleOption;
  /// Called at every look, and at least once a second while it is set. Left
  /// empty, the wait wakes only for changes (and its own deadlines).
  std::function<void(const TaskWaitState&)> observer;
};

/// How a wait came to its end.
struct TaskWaitOutcome {
  enum class Kind {
    /// The task ended (succeeded, failed or cancelled): `record` holds it.
    ended,
    /// No task of that identifier, or it was removed while waited for.
    notFound,
    /// The timeout passed first: `record` holds the last record seen.
    timedOut,
    /// The task store could not be read: `message` says why.
    readFailed,
    /// No worker could be found or started for an unfinished task: `message`.
    launchFailed,
  };
  Kind kind = Kind::ended;
  std::optional<CLITaskSnapshot> record;
  std::string message;
};

/// How long a wait leaves between two worker launches when a launched worker
/// does not stay (another one holds the worker role, it crashes at start).
inline constexpr std::chrono::milliseconds kWorkerRelaunchInterval{5'000};

/// Waits until the task `id` has ended. It sleeps on a watch of the tasks
/// directory and of the worker processes, so it uses no processor time while
/// the task runs. Each look reads the task file under the store lock, taken
/// for that read only. While the task is unfinished and no worker instance
/// runs (never started, crashed, killed), it finds and starts the worker as
/// the enqueue command does, and watches it: a dead worker cannot make a wait
/// last for ever, as the new worker ends the orphaned task.
TaskWaitOutcome waitForTask(PlatformServices& platform, const Uuid& id, const TaskWaitOptions& options);

}  // namespace bramble
