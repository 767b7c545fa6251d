/*
 * Fails the tasks a worker still held when a signal stopped it, then clears the unfinished work of
 * those whose record was changed.
 */
#include "app/queue/worker_stop.h"

#include "app/task/task_failure.h"
#include "model/task_lifecycle.h"
#include "platform/signal_names.h"
#include "store/task_change.h"
#include "store/task_outputs.h"

namespace bramble::app {

std::string signalName(int signal) {
  const char* name = knownSignalName(signal);
  // A signal 99 without a known name gives "signal 99".
  return name != nullptr ? name : "signal " + std::to_string(signal);
}

std::vector<std::string> recordStoppedTasks(PlatformServices& platform, const TaskQueue& queue,
                                            const std::vector<std::string>& held, int signal) {
  const std::string& worker = queue.workerId();
  const std::string detail = "The worker was stopped by " + signalName(signal) + " while it worked on this task.";
  std::vector<std::string> recorded;
  for (const std::string& path : held) {
    auto changed = changeTask(platform, path, [&](const CLITaskSnapshot& current, Instant now) {
      return failTask(current, worker, std::string(kWorkerInterruptedCode), detail, now);
    });
    // The cleanup must come after a written change: a task whose record was not changed here may
    // belong to another worker, so its files stay and its id is not returned.
    if (!changed || changed->kind != TaskChangeResult::Kind::written) continue;
    removeUnfinishedWork(platform, changed->record->id);
    recorded.push_back(changed->record->id.toString());
  }
  return recorded;
}

}  // namespace bramble::app
