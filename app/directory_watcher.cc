#include "app/directory_watcher.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>

namespace bramble::app {

DirectoryWatcher::~DirectoryWatcher() {
  if (fd_ != -1) ::close(fd_);
}

bool DirectoryWatcher::start(const std::string& directory) {
  fd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd_ == -1) return false;
  // A task file arrives by rename (the atomic write) or, from a writer that
  // does not write atomically, by a plain write that is then closed.
  constexpr uint32_t kEvents = IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM | IN_ONLYDIR;
  if (::inotify_add_watch(fd_, directory.c_str(), kEvents) == -1) {
    ::close(fd_);
    fd_ = -1;
    return false;
  }
  return true;
}

bool DirectoryWatcher::drain() {
  if (fd_ == -1) return false;
  bool any = false;
  alignas(inotify_event) char buffer[16 * 1024];
  for (;;) {
    const ssize_t length = ::read(fd_, buffer, sizeof buffer);
    if (length > 0) {
      any = true;
      continue;
    }
    if (length < 0 && errno == EINTR) continue;
    return any;
  }
}

}  // namespace bramble::app
