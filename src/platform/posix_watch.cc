// Change watches (inotify for directories, pidfd for processes) and the
// terminal check.
#include <poll.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>

#include "base/unique_fd.h"
#include "platform/posix_platform_services.h"

namespace bramble {
namespace {

constexpr std::string_view kCannotWatch = "cannot watch";

class PosixChangeWatch final : public ChangeWatch {
 public:
  explicit PosixChangeWatch(UniqueFd inotify) : inotify_(std::move(inotify)) {}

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

  ObservedChanges waitForChanges(std::optional<MonotonicInstant> deadline) override {
    ObservedChanges changes;
    changes.endedProcesses = std::exchange(alreadyEnded_, {});
    if (!changes.endedProcesses.empty()) return changes;
    for (;;) {
      std::vector<pollfd> descriptors{{inotify_.get(), POLLIN, 0}};
      std::vector<int> order;
      for (const auto& [processId, fd] : processes_) {
        descriptors.push_back({fd.get(), POLLIN, 0});
        order.push_back(processId);
      }
      int timeout = -1;
      if (deadline) {
        const auto left = *deadline - std::chrono::steady_clock::now();
        if (left <= left.zero()) return changes;
        // Rounded up, so the wait never ends before the deadline.
        timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
      }
      const int ready = ::poll(descriptors.data(), descriptors.size(), timeout);
      if (ready < 0 && errno != EINTR) {
        // Cannot happen with valid descriptors; the caller looks again.
        changes.files = true;
        return changes;
      }
      if (ready <= 0) continue;
      if (descriptors[0].revents != 0) changes.files = drain();
      for (std::size_t i = 1; i < descriptors.size(); ++i) {
        if (descriptors[i].revents == 0) continue;
        changes.endedProcesses.push_back(order[i - 1]);
        processes_.erase(order[i - 1]);
      }
      if (changes.files || !changes.endedProcesses.empty()) return changes;
    }
  }

 private:
  /// Reads every pending event; true when there was one.
  bool drain() {
    bool any = false;
    alignas(inotify_event) char buffer[16 * 1024];
    for (;;) {
      const ssize_t length = ::read(inotify_.get(), buffer, sizeof buffer);
      if (length > 0) {
        any = true;
        continue;
      }
      if (length < 0 && errno == EINTR) continue;
      return any;
    }
  }

  UniqueFd inotify_;
  std::map<int, UniqueFd> processes_;
  std::vector<int> alreadyEnded_;
};

}  // namespace

Result<std::unique_ptr<ChangeWatch>> PosixPlatformServices::watchForChanges(
    const std::vector<std::string>& directories) {
  UniqueFd inotify(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (!inotify) return std::unexpected(posixError(errno, kCannotWatch, directories.empty() ? "" : directories[0]));
  // Files arrive by rename (atomic writes) or by a plain write that is then
  // closed; IN_Q_OVERFLOW always comes and reads as a change.
  constexpr uint32_t kEvents =
      IN_MOVED_TO | IN_MOVED_FROM | IN_CLOSE_WRITE | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
  for (const std::string& directory : directories) {
    if (::inotify_add_watch(inotify.get(), directory.c_str(), kEvents) == -1) {
      return std::unexpected(posixError(errno, kCannotWatch, directory));
    }
  }
  return std::make_unique<PosixChangeWatch>(std::move(inotify));
}

bool PosixPlatformServices::standardErrorIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

}  // namespace bramble
