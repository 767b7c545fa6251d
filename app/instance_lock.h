#pragma once

#include <optional>
#include <string>
#include <utility>

#include "platform/error.h"

namespace bramble::app {

/// Proof that this process is the one worker of a container: a
/// non-blocking exclusive flock on a file of the worker's own, held until
/// the object is destroyed or the process ends (also by a crash, so a dead
/// worker never blocks the next one).
class InstanceLock {
 public:
  /// The lock, or none when another process holds it. Error when the lock
  /// file cannot be opened or locked for another reason.
  [[nodiscard]] static Result<std::optional<InstanceLock>> tryAcquire(const std::string& path);

  InstanceLock(InstanceLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  InstanceLock& operator=(InstanceLock&&) = delete;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock();

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace bramble::app
