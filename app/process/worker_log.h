#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/unique_fd.h"

namespace bramble::app {

/// The worker's log: a file in the container, appended to by every thread.
/// A worker has no terminal, so this is where everything it has to say goes.
/// Writing never fails the caller: a log that cannot be written is dropped.
///
/// The log cannot grow without bound: once it has grown past its limit it
/// is moved aside to "<path>.1" (replacing the one before) and a fresh file
/// is started, at opening and after any line written.
class WorkerLog {
 public:
  /// The limit the worker uses.
  static constexpr long kRotateAtBytes = 1 << 20;

  WorkerLog() = default;
  WorkerLog(const WorkerLog&) = delete;
  WorkerLog& operator=(const WorkerLog&) = delete;

  /// Opens `path` for appending (close-on-exec, mode 0600), moving a log
  /// that has grown past `rotateAtBytes` aside first. False when the file
  /// cannot be opened.
  bool open(const std::string& path, long rotateAtBytes = kRotateAtBytes);

  /// The descriptor, or -1.
  int descriptor() const { return fd_.get(); }

  /// Points `descriptors` (the worker's standard output and error) at the
  /// log, now and after each rotation, so that whatever a library prints
  /// lands in the log too.
  void redirect(std::vector<int> descriptors);

  /// Appends one line: UTC time, thread tag, `message` on one line.
  void write(std::string_view message);

  /// From now on a crash (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) writes a
  /// line naming its signal to the log before the process ends as it would
  /// have. One log per process does so: the last one that asked.
  void logCrashes();

 private:
  /// Starts a fresh file when this one has grown past the limit. The mutex
  /// is held.
  void rotateIfFull();

  std::mutex mutex_;
  UniqueFd fd_;
  std::string path_;
  long rotateAtBytes_ = kRotateAtBytes;
  std::vector<int> redirected_;
  bool logsCrashes_ = false;
};

}  // namespace bramble::app
