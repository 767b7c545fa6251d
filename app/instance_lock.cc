#include "app/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace bramble::app {

Result<std::optional<InstanceLock>> InstanceLock::tryAcquire(const std::string& path) {
  // Close-on-exec: a child that inherited the descriptor would keep the lock
  // after this worker is gone.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd == -1) return std::unexpected(posixError(errno, "cannot open", path));
  int status = 0;
  do {
    status = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (status != 0 && errno == EINTR);
  if (status != 0) {
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) return std::optional<InstanceLock>();
    return std::unexpected(posixError(error, "cannot lock", path));
  }
  return std::optional<InstanceLock>(InstanceLock(fd));
}

InstanceLock::~InstanceLock() {
  if (fd_ != -1) ::close(fd_);  // closing the only descriptor releases the lock
}

}  // namespace bramble::app
