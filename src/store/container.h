#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/error.h"
#include "platform/other_processes.h"
#include "store/store_system.h"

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
/// The worker's log, written by the worker and shown by the tool; moved aside
/// to the same name plus ".1" when it has grown past its limit.
inline constexpr std::string_view kWorkerLogFileName = "bramble-worker.log";

/// Where the container of the App Group `groupIdentifier` lies below the
/// home directory `home`: "<home>/Library/Group Containers/<groupIdentifier>",
/// or none when the identifier is not one path component.
std::optional<std::string> appGroupContainerPath(std::string_view home, std::string_view groupIdentifier);

/// The container's path below this user's home (`FileSystem::homeDirectory`),
/// or error code 1 when there is no such home: one user's container is never
/// used by another. The container is made (its owner's alone, with its
/// parents) when missing, as far as it can be: when it cannot, the caller's
/// first use of it reports a precise error, and a container that is only
/// missing is not "no container". Asked afresh on every call.
[[nodiscard]] Result<std::string> appGroupContainerURL(StoreSystem store);

/// Makes sure the directory `name` (one path component) exists in the
/// container and returns its path. Errors: code 1, or the platform's error
/// from making the directory, unchanged.
[[nodiscard]] Result<std::string> ensureContainerDirectory(StoreSystem store, std::string_view name);

/// Holding one of these is holding the store lock: an exclusive flock on the
/// container's lock file, released when it goes.
/// Not re-entrant: the lock belongs to the open file, so taking it again in
/// the same process while held waits for ever.
class TaskStoreLock {
 public:
  /// Blocks until the lock is held. Errors: code 1 (no container), 2 (lock
  /// file cannot be opened), 3 (flock failed; the file is closed again).
  [[nodiscard]] static Result<TaskStoreLock> acquire(StoreSystem store);

 private:
  explicit TaskStoreLock(std::unique_ptr<FileLock> held) : held_(std::move(held)) {}

  std::unique_ptr<FileLock> held_;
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
  static std::optional<WorkerLaunchLock> acquire(StoreSystem store);

 private:
  explicit WorkerLaunchLock(std::unique_ptr<FileLock> held) : held_(std::move(held)) {}

  std::unique_ptr<FileLock> held_;
};

/// Proof that this process is the one worker of the container: a lock on
/// "bramble-worker.lock" that is never waited for, held until the object
/// goes or the process ends (also by a crash, so a dead worker never blocks
/// the next one). The tool takes a held one for a running worker.
///
/// The proof rests on the file's identity: once the file is removed or
/// replaced, a second worker can lock a new file under the same name.
/// `stillHeld` notices that.
class WorkerInstanceLock {
 public:
  /// The lock, or none when another process holds it. Errors: code 1 (no
  /// container), or the platform's error when the lock file cannot be
  /// opened or locked for another reason.
  [[nodiscard]] static Result<std::optional<WorkerInstanceLock>> tryAcquire(StoreSystem store);

  /// True while the locked file is still the one at the path. When it is
  /// gone or replaced, the lock is taken again on whatever file is at the
  /// path now (made when missing); false when another worker holds that
  /// one: this worker is then no longer the one, and must take no more
  /// tasks. `retaken` tells when the lock moved to a new file. False once
  /// released.
  [[nodiscard]] bool stillHeld(bool* retaken = nullptr);

  /// Lets the lock go now, before the process ends.
  void release() { held_.reset(); }

 private:
  WorkerInstanceLock(FileLocks& locks, std::string path, std::unique_ptr<FileLock> held)
      : locks_(&locks), path_(std::move(path)), held_(std::move(held)) {}

  FileLocks* locks_;
  std::string path_;
  std::unique_ptr<FileLock> held_;
};

/// Who holds the container's worker instance lock.
enum class WorkerLockHolder {
  nobody,
  /// A running process of this user: the container's worker.
  ourWorker,
  /// Only processes on their way out (killed, crashed, leaving): the lock is
  /// free a moment later. A dying worker keeps its lock while it lets go of
  /// its memory, so a held lock alone does not show a worker that runs.
  departing,
  /// A running process of another user: it serves no task of this user's
  /// (a worker of an older version, started by root with this user's HOME).
  otherUser,
  /// Held by a process that the system does not show.
  unseen,
};

/// Who holds "bramble-worker.lock" now; `nobody` also without a container.
WorkerLockHolder workerLockHolder(StoreSystem store, OtherProcesses& processes);

/// Runs `body` (returning Result<T>) while holding the store lock and returns
/// what it returned, its error unchanged. Fails with code 1, 2 or 3 without
/// running `body`. The lock is released before this returns.
template <class Body>
auto withTaskStoreLock(StoreSystem store, Body&& body) -> std::invoke_result_t<Body> {
  auto lock = TaskStoreLock::acquire(store);
  if (!lock) return std::unexpected(std::move(lock.error()));
  return std::forward<Body>(body)();
}

}  // namespace bramble
