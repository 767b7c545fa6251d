#include "app/process/directory_watcher.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace bramble::app {

bool DirectoryWatcher::start(const std::string& directory) {
  UniqueFd fd(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (!fd) return false;
  // A task file arrives by rename (the atomic write) or, from a writer that
  // does not write atomically, by a plain write that is then closed.
  constexpr uint32_t kEvents =
      IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
  if (::inotify_add_watch(fd.get(), directory.c_str(), kEvents) == -1) return false;
  fd_ = std::move(fd);
  return true;
}

DirectoryChanges DirectoryWatcher::drain() {
  DirectoryChanges changes;
  if (!fd_) return changes;
  alignas(inotify_event) char buffer[16 * 1024];
  for (;;) {
    const ssize_t length = ::read(fd_.get(), buffer, sizeof buffer);
    if (length < 0 && errno == EINTR) continue;
    if (length <= 0) return changes;
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= length;) {
      inotify_event event;
      std::memcpy(&event, buffer + at, sizeof event);
      if ((event.mask & (IN_Q_OVERFLOW | IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) != 0) {
        changes.lostTrack = true;
      } else if (event.len > 0) {
        const char* name = buffer + at + sizeof(inotify_event);  // NUL-padded to `len`
        changes.names.insert(std::string(name, ::strnlen(name, event.len)));
      }
      at += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
    }
  }
}

}  // namespace bramble::app
