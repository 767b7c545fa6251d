#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "base/unique_fd.h"

namespace bramble::app {

/// The worker's log: a file in the container, appended to by every thread.
/// A worker has no terminal, so this is where everything it has to say goes.
/// Writing never fails the caller: a log that cannot be written is dropped.
class WorkerLog {
 public:
  WorkerLog() = default;
  WorkerLog(const WorkerLog&) = delete;
  WorkerLog& operator=(const WorkerLog&) = delete;

  /// Opens `path` for appending (close-on-exec, mode 0600). A log that has
  /// grown past `rotateAtBytes` is first moved aside to "<path>.1", so the
  /// log never grows without bound. False when the file cannot be opened.
  bool open(const std::string& path, long rotateAtBytes = 1 << 20);

  /// The descriptor, or -1: the worker points its standard output and error
  /// here so that stray library output lands in the log too.
  int descriptor() const { return fd_.get(); }

  /// Appends one line: UTC time, thread tag, `message` on one line.
  void write(std::string_view message);

 private:
  std::mutex mutex_;
  UniqueFd fd_;
};

}  // namespace bramble::app
