#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/error.h"
#include "platform/platform_services.h"

namespace bramble {

/// The App Group shared with the application; it names the container.
inline constexpr std::string_view kAppGroupIdentifier = "group.com.bramble.shared";

/// Entries of the container.
inline constexpr std::string_view kTaskStoreLockFileName = "bramble-cli-task-store.lock";
inline constexpr std::string_view kInboxDirectoryName = "CLIInbox";
inline constexpr std::string_view kTranscriptionsDirectoryName = "CLITranscriptions";
inline constexpr std::string_view kTasksDirectoryName = "CLITasks";
inline constexpr std::string_view kWorkerLaunchLockFileName = "bramble-cli-worker-launch.lock";
/// Held by the running worker for as long as it serves the container.
inline constexpr std::string_view kWorkerLockFileName = "bramble-worker.lock";

/// The container's path, or error code 1 when the platform gives none.
/// Asked afresh on every call.
[[nodiscard]] Result<std::string> appGroupContainerURL(PlatformServices& platform);

/// Makes sure the directory `name` (one path component) exists in the
/// container and returns its path. Errors: code 1, or the platform's error
/// from making the directory, unchanged.
[[nodiscard]] Result<std::string> ensureContainerDirectory(PlatformServices& platform, std::string_view name);

/// An exclusive flock held on an open lock file. The destructor unlocks and
/// closes on every path.
class HeldLockFile {
 public:
  HeldLockFile(PlatformServices& platform, int descriptor) : platform_(&platform), descriptor_(descriptor) {}
  HeldLockFile(HeldLockFile&& other) noexcept
      : platform_(other.platform_), descriptor_(std::exchange(other.descriptor_, -1)) {}
  HeldLockFile& operator=(HeldLockFile&&) = delete;
  HeldLockFile(const HeldLockFile&) = delete;
  HeldLockFile& operator=(const HeldLockFile&) = delete;
  ~HeldLockFile();

 private:
  PlatformServices* platform_;
  int descriptor_;
};

/// Holding one of these is holding the store lock: an exclusive flock on the
/// container's lock file, released when it goes.
/// Not re-entrant: the lock belongs to the open file, so taking it again in
/// the same process while held waits for ever.
class TaskStoreLock {
 public:
  /// Blocks until the lock is held. Errors: code 1 (no container), 2 (lock
  /// file cannot be opened), 3 (flock failed; the file is closed again).
  [[nodiscard]] static Result<TaskStoreLock> acquire(PlatformServices& platform);

 private:
  explicit TaskStoreLock(HeldLockFile held) : held_(std::move(held)) {}

  HeldLockFile held_;
};

/// Holding one of these makes this process the only tool that checks for a
/// running worker and starts one: without it, several tools enqueueing at
/// once on a cold start would each find no worker and each start one. A lock
/// file of its own, so that the store lock is never held during a launch.
/// Best effort: when the lock cannot be had, the launch goes ahead without it
/// (a second worker gives way to the first on its own; a lost task would not).
class WorkerLaunchLock {
 public:
  /// Blocks until the lock is held, or gives none at once when the lock file
  /// cannot be opened or locked.
  static std::optional<WorkerLaunchLock> acquire(PlatformServices& platform);

 private:
  explicit WorkerLaunchLock(HeldLockFile held) : held_(std::move(held)) {}

  HeldLockFile held_;
};

/// Runs `body` (returning Result<T>) while holding the store lock and returns
/// what it returned, its error unchanged. Fails with code 1, 2 or 3 without
/// running `body`. The lock is released before this returns.
template <class Body>
auto withTaskStoreLock(PlatformServices& platform, Body&& body) -> std::invoke_result_t<Body> {
  auto lock = TaskStoreLock::acquire(platform);
  if (!lock) return std::unexpected(std::move(lock.error()));
  return std::forward<Body>(body)();
}

}  // namespace bramble
