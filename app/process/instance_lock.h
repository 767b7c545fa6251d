#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "base/error.h"
#include "base/unique_fd.h"

namespace bramble::app {

/// Proof that this process is the one worker of a container: a
/// non-blocking exclusive flock on a file of the worker's own, held until
/// the object is destroyed or the process ends (also by a crash, so a dead
/// worker never blocks the next one).
///
/// The proof rests on the file's identity: once the file is removed or
/// replaced, a second worker can lock a new file under the same name.
/// `stillHeld` notices that.
class InstanceLock {
 public:
  /// The lock, or none when another process holds it. Error when the lock
  /// file cannot be opened or locked for another reason.
  [[nodiscard]] static Result<std::optional<InstanceLock>> tryAcquire(const std::string& path);

  /// True while the locked file is still the one at the path. When it is
  /// gone or replaced, the lock is taken again on whatever file is at the
  /// path now (made when missing); false when another worker holds that
  /// one: this worker is then no longer the one, and must take no more
  /// tasks. `retaken` tells when the lock moved to a new file.
  [[nodiscard]] bool stillHeld(bool* retaken = nullptr);

  /// Lets the lock go now, before the process ends.
  void release() { fd_.reset(); }

 private:
  InstanceLock(std::string path, UniqueFd fd, dev_t device, ino_t inode)
      : path_(std::move(path)), fd_(std::move(fd)), device_(device), inode_(inode) {}

  std::string path_;
  UniqueFd fd_;  // closing the only descriptor releases the lock
  dev_t device_;
  ino_t inode_;
};

}  // namespace bramble::app
