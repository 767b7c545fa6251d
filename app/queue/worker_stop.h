#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/queue/task_queue.h"

namespace bramble::app {

/// "SIGTERM", "SIGSEGV", ...; "signal <n>" for one without a name here.
std::string signalName(int signal);

/// Records each task file of `held` whose record is still this worker's as
/// failed with "WORKER_INTERRUPTED", saying that `signal` stopped the worker.
/// The progress file and the outputs of each task recorded go (the task
/// threads may still be at work, and nothing of theirs is left to them).
/// Returns the ids recorded; a record that cannot be written is logged by
/// the caller's next worker, which finds the task left running.
std::vector<std::string> recordStoppedTasks(PlatformServices& platform, const TaskQueue& queue,
                                            const std::vector<std::string>& held, int signal);

}  // namespace bramble::app
