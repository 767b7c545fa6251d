/*
 * Locates the group container below the user's home and takes or examines the lock files in it.
 * The functions given a StoreSystem first go through appGroupContainerURL, so without a home they
 * stop before any lock is tried. The store and launch locks wait until free and follow a symbolic
 * link, while the worker's instance lock does neither. stillHeld works instead from the path and
 * lock service saved by tryAcquire.
 */
#include "store/container.h"

#include <algorithm>

#include "base/file_path.h"

namespace bramble {

std::optional<std::string> appGroupContainerPath(std::string_view home, std::string_view groupIdentifier) {
  // The identifier must name one directory inside the group containers.
  if (groupIdentifier.empty() || groupIdentifier == "." || groupIdentifier == ".." ||
      groupIdentifier.find('/') != std::string_view::npos) {
    return std::nullopt;
  }
  return path::appendComponent(path::appendComponent(home, "Library/Group Containers"), groupIdentifier);
}

Result<std::string> appGroupContainerURL(StoreSystem store) {
  const auto home = store.files.homeDirectory();
  // A missing home and a refused identifier both end as an empty container, hence one error code
  // for the two.
  auto container = home ? appGroupContainerPath(*home, kAppGroupIdentifier) : std::nullopt;
  if (!container) return std::unexpected(makeCLIError(CLIErrorCode::containerUnavailable));
  (void)store.files.createPrivateDirectory(*container);
  return std::move(*container);
}

Result<std::string> ensureContainerDirectory(StoreSystem store, std::string_view name) {
  auto container = appGroupContainerURL(store);
  if (!container) return std::unexpected(std::move(container.error()));
  std::string directory = path::appendComponent(*container, name);
  if (auto made = store.files.createDirectory(directory); !made) return std::unexpected(std::move(made.error()));
  return directory;
}

Result<TaskStoreLock> TaskStoreLock::acquire(StoreSystem store) {
  auto container = appGroupContainerURL(store);
  if (!container) return std::unexpected(std::move(container.error()));
  auto held = store.locks.lockFile(path::appendComponent(*container, kTaskStoreLockFileName), LockWait::untilFree,
                                   LockFileLink::follow);
  if (!held) {
    // The step that failed picks the code: opening the file has its own, and any other step counts
    // as failing to lock.
    return std::unexpected(makeCLIError(held.error().step == LockFailure::Step::open
                                            ? CLIErrorCode::lockFileOpenFailed
                                            : CLIErrorCode::lockAcquireFailed));
  }
  // A null lock without an error still means that it was not obtained; refusing it here keeps a
  // TaskStoreLock from being made around nothing.
  if (!*held) return std::unexpected(makeCLIError(CLIErrorCode::lockAcquireFailed));
  return TaskStoreLock(std::move(*held));
}

std::optional<WorkerLaunchLock> WorkerLaunchLock::acquire(StoreSystem store) {
  auto container = appGroupContainerURL(store);
  if (!container) return std::nullopt;
  auto held = store.locks.lockFile(path::appendComponent(*container, kWorkerLaunchLockFileName), LockWait::untilFree,
                                   LockFileLink::follow);
  if (!held || !*held) return std::nullopt;
  return WorkerLaunchLock(std::move(*held));
}

Result<std::optional<WorkerInstanceLock>> WorkerInstanceLock::tryAcquire(StoreSystem store) {
  auto container = appGroupContainerURL(store);
  if (!container) return std::unexpected(std::move(container.error()));
  std::string path = path::appendComponent(*container, kWorkerLockFileName);
  // The worker's own file: a symbolic link in its place is refused.
  auto held = store.locks.lockFile(path, LockWait::no, LockFileLink::refuse);
  if (!held) return std::unexpected(std::move(held.error().error));
  // Three outcomes stay apart: an error, an empty optional when the lock was not obtained, and the
  // lock itself.
  if (!*held) return std::optional<WorkerInstanceLock>();
  return std::optional<WorkerInstanceLock>(WorkerInstanceLock(store.locks, std::move(path), std::move(*held)));
}

bool WorkerInstanceLock::stillHeld(bool* retaken) {
  if (retaken != nullptr) *retaken = false;
  if (!held_) return false;
  if (held_->stillAtPath()) return true;
  // Gone or replaced. Whoever locks the file at the path now is the one
  // worker; if nobody does, this worker takes it and stays the one.
  auto again = locks_->lockFile(path_, LockWait::no, LockFileLink::refuse);
  // held_ is left as it was, so the next call compares the path again and can make another
  // attempt.
  if (!again || !*again) return false;
  // The old lock is let go only here, once the new one is in hand.
  held_ = std::move(*again);
  if (retaken != nullptr) *retaken = true;
  return true;
}

WorkerLockHolder workerLockHolder(StoreSystem store, OtherProcesses& processes) {
  auto container = appGroupContainerURL(store);
  if (!container) return WorkerLockHolder::nobody;
  const std::string path = path::appendComponent(*container, kWorkerLockFileName);
  // The lock itself is asked first; the list of holders only serves to explain a lock found held.
  if (!store.locks.fileLockIsHeld(path)) return WorkerLockHolder::nobody;
  const std::vector<LockHolder> holders = processes.fileLockHolders(path);
  // Tested before the other cases, so one running process of this user outweighs whatever else is
  // in the list.
  if (std::ranges::any_of(holders, [](const LockHolder& holder) { return holder.running && holder.sameUser; })) {
    return WorkerLockHolder::ourWorker;
  }
  if (std::ranges::any_of(holders, [](const LockHolder& holder) { return holder.running; })) {
    return WorkerLockHolder::otherUser;
  }
  // Reached when no holder is running: an empty list means that none was visible, a filled one has
  // only processes that no longer run.
  return holders.empty() ? WorkerLockHolder::unseen : WorkerLockHolder::departing;
}

}  // namespace bramble
