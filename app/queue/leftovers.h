#pragma once

#include <string>
#include <vector>

#include "app/queue/task_queue.h"
#include "base/error.h"
#include "platform/platform_services.h"

namespace bramble::app {

/// Removes what tasks that are no longer worked on left behind, once `queue`
/// has read every task file (after a full `rescan`, and after
/// `failInterruptedTasks`): in "CLITranscriptions", the outputs of tasks that
/// are gone or ended without succeeding, and the temporaries of interrupted
/// output writes; in "CLIProgress", the reports of tasks that are not
/// running; and the temporaries of interrupted saves of the index at
/// `indexPath` (see `TaskQueue::saveIndex`), which only this worker writes.
/// Files of a task whose file cannot be read are kept. Returns the names
/// removed, in name order.
[[nodiscard]] Result<std::vector<std::string>> sweepLeftovers(PlatformServices& platform, const TaskQueue& queue,
                                                              const std::string& indexPath);

}  // namespace bramble::app
