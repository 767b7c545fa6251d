#include "app/queue/worker_stop.h"

#include <signal.h>

#include "app/task/task_failure.h"
#include "model/task_lifecycle.h"

namespace bramble::app {

std::string signalName(int signal) {
  switch (signal) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    case SIGHUP:
      return "SIGHUP";
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGFPE:
      return "SIGFPE";
    case SIGILL:
      return "SIGILL";
    case SIGABRT:
      return "SIGABRT";
    default:
      return "signal " + std::to_string(signal);
  }
}

std::vector<std::string> recordStoppedTasks(const TaskQueue& queue, const std::vector<std::string>& held, int signal) {
  const std::string worker = queue.workerId();
  const std::string detail = "The worker was stopped by " + signalName(signal) + " while it worked on this task.";
  std::vector<std::string> recorded;
  for (const std::string& path : held) {
    std::string id;
    auto updated = queue.update(path, [&](CLITaskSnapshot& current, Instant now) {
      id = current.id.toString();
      return adopt(current, failTask(current, worker, std::string(kWorkerInterruptedCode), detail, now));
    });
    if (updated && *updated == UpdateOutcome::written) recorded.push_back(id);
  }
  return recorded;
}

}  // namespace bramble::app
