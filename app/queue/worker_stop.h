#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/queue/task_queue.h"

namespace bramble::app {

/// The signals that ask the worker to stop: SIGTERM (a package removal, a
/// shutdown, `kill`), SIGINT and SIGHUP. They are taken on a thread of
/// their own, so that the worker can record what became of its tasks before
/// it goes instead of dying in the middle of them.
class StopSignals {
 public:
  /// Blocks the stop signals in the calling thread, and so in every thread
  /// it starts later: construct it before any other thread starts.
  StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;
  /// From here on a stop signal ends the process at once, as by default.
  ~StopSignals();

  /// Waits for stop signals on a thread of its own. The first one calls
  /// `requested` there with the signal's number (it should ask the worker
  /// to stop, and return); a second one, or one after this object is gone,
  /// ends the process at once. A signal that came before `start` is taken
  /// now.
  void start(std::function<void(int signal)> requested);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

/// "SIGTERM", "SIGSEGV", ...; "signal <n>" for one without a name here.
std::string signalName(int signal);

/// Records each task file of `held` whose record is still this worker's as
/// failed with "WORKER_INTERRUPTED", saying that `signal` stopped the worker.
/// Returns the ids recorded; a record that cannot be written is logged by
/// the caller's next worker, which finds the task left running.
std::vector<std::string> recordStoppedTasks(const TaskQueue& queue, const std::vector<std::string>& held, int signal);

}  // namespace bramble::app
