#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform_services.h"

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
  /// A crash writes to no log once a log that asked for it is gone.
  ~WorkerLog();

  /// Opens `path` for appending (close-on-exec, mode 0600), moving a log
  /// that has grown past `rotateAtBytes` aside first. False when the file
  /// cannot be opened.
  bool open(PlatformServices& platform, const std::string& path, long rotateAtBytes = kRotateAtBytes);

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
  PlatformServices* platform_ = nullptr;
  std::unique_ptr<AppendingFile> file_;
  std::string path_;
  long rotateAtBytes_ = kRotateAtBytes;
  std::vector<int> redirected_;
  bool logsCrashes_ = false;
};

}  // namespace bramble::app
