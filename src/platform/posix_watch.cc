// Change watches (inotify for directories, pidfd for processes, an eventfd
// for wakes) and the terminal check.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>

#include "base/unique_fd.h"
#include "platform/posix_platform_services.h"

namespace bramble {
namespace {

constexpr std::string_view kCannotWatch = "cannot watch";

class PosixChangeWatch final : public ChangeWatch {
 public:
  /// `inotify` may be empty: a watch of no directory.
  PosixChangeWatch(UniqueFd inotify, UniqueFd wakes) : inotify_(std::move(inotify)), wakes_(std::move(wakes)) {}

  bool watchProcess(int processId) override {
    if (processes_.contains(processId)) return true;
    // A process descriptor becomes readable when the process ends, whoever
    // its parent is; it cannot be fooled by the number being reused later.
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, processId, 0));
    if (fd >= 0) {
      processes_.emplace(processId, UniqueFd(fd));
      return true;
    }
    if (errno != ESRCH) return false;
    alreadyEnded_.push_back(processId);
    return true;
  }

  void wake() override {
    const std::uint64_t one = 1;
    (void)!::write(wakes_.get(), &one, sizeof one);
  }

  ObservedChanges waitForChanges(std::optional<MonotonicInstant> deadline) override {
    ObservedChanges changes;
    changes.endedProcesses = std::exchange(alreadyEnded_, {});
    if (!changes.endedProcesses.empty()) return changes;
    for (;;) {
      // Poll order: the wakes, the directories (when watched), the processes.
      std::vector<pollfd> descriptors{{wakes_.get(), POLLIN, 0}};
      if (inotify_) descriptors.push_back({inotify_.get(), POLLIN, 0});
      const std::size_t firstProcess = descriptors.size();
      std::vector<int> order;
      for (const auto& [processId, fd] : processes_) {
        descriptors.push_back({fd.get(), POLLIN, 0});
        order.push_back(processId);
      }
      int timeout = -1;
      if (deadline) {
        const auto left = *deadline - std::chrono::steady_clock::now();
        // Rounded up, so the wait never ends before the deadline; a deadline
        // already passed still looks at what is pending.
        timeout =
            left <= left.zero() ? 0 : static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
      }
      const int ready = ::poll(descriptors.data(), descriptors.size(), timeout);
      if (ready < 0 && errno != EINTR) {
        // Cannot happen with valid descriptors; the caller looks again.
        changes.files = true;
        changes.lostTrack = true;
        return changes;
      }
      if (ready > 0) {
        if (descriptors[0].revents != 0) {
          std::uint64_t count = 0;
          (void)!::read(wakes_.get(), &count, sizeof count);
          changes.woken = true;
        }
        if (inotify_ && descriptors[1].revents != 0) drain(changes);
        for (std::size_t i = firstProcess; i < descriptors.size(); ++i) {
          if (descriptors[i].revents == 0) continue;
          changes.endedProcesses.push_back(order[i - firstProcess]);
          processes_.erase(order[i - firstProcess]);
        }
        if (!changes.empty()) return changes;
      }
      if (timeout == 0) return changes;
    }
  }

 private:
  /// Reads every pending event into `changes`.
  void drain(ObservedChanges& changes) {
    alignas(inotify_event) char buffer[16 * 1024];
    for (;;) {
      const ssize_t length = ::read(inotify_.get(), buffer, sizeof buffer);
      if (length < 0 && errno == EINTR) continue;
      if (length <= 0) return;
      changes.files = true;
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

  UniqueFd inotify_;
  UniqueFd wakes_;
  std::map<int, UniqueFd> processes_;
  std::vector<int> alreadyEnded_;
};

}  // namespace

Result<std::unique_ptr<ChangeWatch>> PosixPlatformServices::watchForChanges(
    const std::vector<std::string>& directories) {
  UniqueFd wakes(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wakes) return std::unexpected(posixError(errno, kCannotWatch, directories.empty() ? "" : directories[0]));
  // No directory, no inotify instance: a watch of processes and wakes alone
  // must not depend on the system's (small) number of them.
  UniqueFd inotify;
  if (!directories.empty()) {
    inotify.reset(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (!inotify) return std::unexpected(posixError(errno, kCannotWatch, directories[0]));
  }
  // Files arrive by rename (atomic writes) or by a plain write that is then
  // closed; IN_Q_OVERFLOW always comes and reads as a change.
  constexpr uint32_t kEvents =
      IN_MOVED_TO | IN_MOVED_FROM | IN_CLOSE_WRITE | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
  for (const std::string& directory : directories) {
    if (::inotify_add_watch(inotify.get(), directory.c_str(), kEvents) == -1) {
      return std::unexpected(posixError(errno, kCannotWatch, directory));
    }
  }
  return std::make_unique<PosixChangeWatch>(std::move(inotify), std::move(wakes));
}

}  // namespace bramble
