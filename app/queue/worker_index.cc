/*
 * Turns the worker's list of finished tasks into text and back; both directions rely on the same
 * header and field order, so a change to the layout must reach both functions.
 */
#include "app/queue/worker_index.h"

#include <sstream>

namespace bramble::app {
namespace {

/// The first line of the index file; a different one (another layout) is
/// not read.
constexpr std::string_view kIndexHeader = "bramble-worker-index 1\n";

}  // namespace

std::string encodeWorkerIndex(const std::vector<IndexedTask>& tasks) {
  std::string text(kIndexHeader);
  for (const IndexedTask& task : tasks) {
    text += task.name + ' ' + std::to_string(task.inode) + ' ' + std::to_string(task.changedNs) + ' ' +
            std::to_string(task.size) + ' ' + std::string(statusText(task.status)) + '\n';
  }
  return text;
}

std::optional<std::vector<IndexedTask>> decodeWorkerIndex(std::string_view text) {
  // A header with no entries after it gives an empty list, not none.
  if (!text.starts_with(kIndexHeader)) return std::nullopt;
  std::istringstream lines(std::string(text.substr(kIndexHeader.size())));
  std::vector<IndexedTask> tasks;
  IndexedTask task;
  std::string status;
  while (lines >> task.name >> task.inode >> task.changedNs >> task.size >> status) {
    const std::optional<CLIAsyncTaskStatus> parsed = statusFromText(status);
    // The whole entry has been read by now, so an unknown status word costs only this entry and
    // the loop goes on.
    if (!parsed || !hasEnded(*parsed)) continue;
    task.status = *parsed;
    tasks.push_back(task);
  }
  return tasks;
}

}  // namespace bramble::app
