#include "app/queue/worker_stop.h"

#include <pthread.h>
#include <signal.h>

#include <mutex>
#include <thread>

#include "app/task/task_failure.h"
#include "model/task_lifecycle.h"

namespace bramble::app {
namespace {

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

sigset_t stopSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : kStopSignals) sigaddset(&set, signal);
  return set;
}

/// Ends the process by `signal` with its default action, as if it had never
/// been blocked.
[[noreturn]] void dieBy(int signal) {
  ::signal(signal, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(signal);
  ::_exit(128 + signal);
}

}  // namespace

struct StopSignals::State {
  std::mutex mutex;
  std::function<void(int)> requested;
  bool gone = false;
};

StopSignals::StopSignals() : state_(std::make_shared<State>()) {
  const sigset_t set = stopSignalSet();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

StopSignals::~StopSignals() {
  const std::lock_guard hold(state_->mutex);
  state_->gone = true;
  state_->requested = nullptr;
}

void StopSignals::start(std::function<void(int signal)> requested) {
  {
    const std::lock_guard hold(state_->mutex);
    state_->requested = std::move(requested);
  }
  // Detached: it waits for a signal that may never come; the state it
  // shares outlives this object.
  std::thread([state = state_] {
    const sigset_t set = stopSignalSet();
    bool asked = false;
    for (;;) {
      int signal = 0;
      if (::sigwait(&set, &signal) != 0) continue;
      const std::lock_guard hold(state->mutex);
      if (asked || state->gone || !state->requested) dieBy(signal);
      asked = true;
      state->requested(signal);
    }
  }).detach();
}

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
