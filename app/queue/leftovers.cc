#include "app/queue/leftovers.h"

#include <algorithm>
#include <map>

#include "base/file_path.h"
#include "model/task_lifecycle.h"
#include "store/container.h"
#include "store/task_outputs.h"
#include "store/task_progress.h"

namespace bramble::app {

Result<std::vector<std::string>> sweepLeftovers(PlatformServices& platform, const TaskQueue& queue,
                                                const std::string& indexPath) {
  std::vector<std::string> removed;
  auto container = appGroupContainerURL(platform);
  if (!container) return std::unexpected(std::move(container.error()));
  // The index is written by this worker alone, on this thread: a temporary
  // of it is what an interrupted save left.
  if (auto entries = platform.listDirectory(path::removeLastComponent(indexPath)); entries) {
    const std::string indexName = path::lastComponent(indexPath);
    for (const DirectoryEntry& entry : *entries) {
      if (!entry.regularFile || path::temporaryTarget(entry.name) != indexName) continue;
      if (platform.removeFile(path::appendComponent(path::removeLastComponent(indexPath), entry.name))) {
        removed.push_back(entry.name);
      }
    }
  }
  const std::map<std::string, TaskQueue::KnownTask> tasks = queue.knownTasks();
  // Whether the file `name` of task `id` has outlived its task.
  const auto leftOver = [&](const Uuid& id, bool keptBySuccess) {
    const auto task = tasks.find(id.toString());
    if (task == tasks.end()) return true;  // the task is gone
    const TaskQueue::KnownTask& file = task->second;
    if (!file.readable || isBeingWorkedOn(file.status)) return false;  // cannot tell, or being worked on
    return !(keptBySuccess && file.status == CLIAsyncTaskStatus::succeeded);
  };
  const auto sweep = [&](const std::string& directory, const auto& taskOf, bool keptBySuccess) -> Result<void> {
    if (!platform.fileExists(directory)) return {};
    auto entries = platform.listDirectory(directory);
    if (!entries) return std::unexpected(std::move(entries.error()));
    for (const DirectoryEntry& entry : *entries) {
      if (!entry.regularFile) continue;
      const std::optional<Uuid> id = taskOf(entry.name);
      // A temporary is an interrupted write unless its task is being
      // worked on; a finished file, unless its task succeeded.
      const bool temporary = path::temporaryTarget(entry.name).has_value();
      if (!id || !leftOver(*id, keptBySuccess && !temporary)) continue;
      const std::string file = path::appendComponent(directory, entry.name);
      if (auto gone = platform.removeFile(file); !gone) {
        if (platform.fileExists(file)) return std::unexpected(std::move(gone.error()));
        continue;
      }
      removed.push_back(entry.name);
    }
    return {};
  };
  if (auto swept = sweep(path::appendComponent(*container, kTranscriptionsDirectoryName), taskIdOfOutputFileName,
                         /*keptBySuccess=*/true);
      !swept) {
    return std::unexpected(std::move(swept.error()));
  }
  if (auto swept = sweep(path::appendComponent(*container, kProgressDirectoryName), taskIdOfProgressFileName,
                         /*keptBySuccess=*/false);
      !swept) {
    return std::unexpected(std::move(swept.error()));
  }
  std::ranges::sort(removed);
  return removed;
}

}  // namespace bramble::app
