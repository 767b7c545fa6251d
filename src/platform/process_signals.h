#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "platform/file_system.h"

namespace bramble {

/// The signals that ask the process to stop (SIGTERM, SIGINT, SIGHUP),
/// taken on a thread of their own, so that the process can record what it
/// must before it goes instead of dying in the middle of it.
class StopSignals {
 public:
  /// From then on a stop signal ends the process at once, as by default.
  virtual ~StopSignals() = default;
  /// Waits for stop signals on a thread of its own. The first one calls
  /// `requested` there with the signal's number (it should ask for the
  /// stop, and return); a second one, or one after this object is gone,
  /// ends the process at once. A signal that came before `start` is taken
  /// now.
  virtual void start(std::function<void(int signal)> requested) = 0;
};

/// The signals this process receives: those that ask it to stop, and those
/// of a crash.
class ProcessSignals {
 public:
  virtual ~ProcessSignals() = default;

  /// Holds the stop signals back for `StopSignals::start`: they are blocked
  /// in the calling thread, and so in every thread it starts later. Call it
  /// before any other thread starts.
  virtual std::unique_ptr<StopSignals> holdStopSignals() = 0;

  /// From now on a crash (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) first
  /// appends one line to `file`: the UTC time ("2026-01-31T09:30:00.123Z"),
  /// the thread in brackets, `what` and the signal's name ("... [1234]
  /// worker stopped by SIGSEGV"); then the process ends as the signal would
  /// have ended it. Only the file given last is written to, none with
  /// nullptr; give another or none before the file goes. `what` is kept to
  /// its first 64 bytes.
  virtual void reportCrashesTo(AppendingFile* file, std::string_view what) = 0;
};

}  // namespace bramble
