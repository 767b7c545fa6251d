#include "app/process/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace bramble::app {

Result<std::optional<InstanceLock>> InstanceLock::tryAcquire(const std::string& path) {
  // Close-on-exec: a child that inherited the descriptor would keep the lock
  // after this worker is gone.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return std::unexpected(posixError(errno, "cannot open", path));
  int status = 0;
  do {
    status = ::flock(fd.get(), LOCK_EX | LOCK_NB);
  } while (status != 0 && errno == EINTR);
  if (status != 0) {
    if (errno == EWOULDBLOCK) return std::optional<InstanceLock>();
    return std::unexpected(posixError(errno, "cannot lock", path));
  }
  struct stat locked {};
  if (::fstat(fd.get(), &locked) != 0) return std::unexpected(posixError(errno, "cannot look up", path));
  return std::optional<InstanceLock>(InstanceLock(path, std::move(fd), locked.st_dev, locked.st_ino));
}

bool InstanceLock::stillHeld(bool* retaken) {
  if (retaken != nullptr) *retaken = false;
  struct stat atPath {};
  if (::lstat(path_.c_str(), &atPath) == 0 && atPath.st_dev == device_ && atPath.st_ino == inode_) return true;
  // Gone or replaced. Whoever locks the file at the path now is the one
  // worker; if nobody does, this worker takes it and stays the one.
  auto again = tryAcquire(path_);
  if (!again || !*again) return false;
  *this = std::move(**again);
  if (retaken != nullptr) *retaken = true;
  return true;
}

}  // namespace bramble::app
