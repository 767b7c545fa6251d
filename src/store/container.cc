#include "store/container.h"

#include <algorithm>

#include "base/file_path.h"

namespace bramble {

Result<std::string> appGroupContainerURL(PlatformServices& platform) {
  auto container = platform.appGroupContainerPath(kAppGroupIdentifier);
  if (!container) return std::unexpected(makeCLIError(CLIErrorCode::containerUnavailable));
  return std::move(*container);
}

Result<std::string> ensureContainerDirectory(PlatformServices& platform, std::string_view name) {
  auto container = appGroupContainerURL(platform);
  if (!container) return std::unexpected(std::move(container.error()));
  std::string directory = path::appendComponent(*container, name);
  if (auto made = platform.createDirectory(directory); !made) return std::unexpected(std::move(made.error()));
  return directory;
}

Result<TaskStoreLock> TaskStoreLock::acquire(PlatformServices& platform) {
  auto container = appGroupContainerURL(platform);
  if (!container) return std::unexpected(std::move(container.error()));
  auto held = platform.lockFile(path::appendComponent(*container, kTaskStoreLockFileName), LockWait::untilFree,
                                LockFileLink::follow);
  if (!held) {
    return std::unexpected(makeCLIError(held.error().step == LockFailure::Step::open
                                            ? CLIErrorCode::lockFileOpenFailed
                                            : CLIErrorCode::lockAcquireFailed));
  }
  if (!*held) return std::unexpected(makeCLIError(CLIErrorCode::lockAcquireFailed));
  return TaskStoreLock(std::move(*held));
}

std::optional<WorkerLaunchLock> WorkerLaunchLock::acquire(PlatformServices& platform) {
  auto container = appGroupContainerURL(platform);
  if (!container) return std::nullopt;
  auto held = platform.lockFile(path::appendComponent(*container, kWorkerLaunchLockFileName), LockWait::untilFree,
                                LockFileLink::follow);
  if (!held || !*held) return std::nullopt;
  return WorkerLaunchLock(std::move(*held));
}

Result<std::optional<WorkerInstanceLock>> WorkerInstanceLock::tryAcquire(PlatformServices& platform) {
  auto container = appGroupContainerURL(platform);
  if (!container) return std::unexpected(std::move(container.error()));
  std::string path = path::appendComponent(*container, kWorkerLockFileName);
  // The worker's own file: a symbolic link in its place is refused.
  auto held = platform.lockFile(path, LockWait::no, LockFileLink::refuse);
  if (!held) return std::unexpected(std::move(held.error().error));
  if (!*held) return std::optional<WorkerInstanceLock>();
  return std::optional<WorkerInstanceLock>(WorkerInstanceLock(platform, std::move(path), std::move(*held)));
}

bool WorkerInstanceLock::stillHeld(bool* retaken) {
  if (retaken != nullptr) *retaken = false;
  if (!held_) return false;
  if (held_->stillAtPath()) return true;
  // Gone or replaced. Whoever locks the file at the path now is the one
  // worker; if nobody does, this worker takes it and stays the one.
  auto again = platform_->lockFile(path_, LockWait::no, LockFileLink::refuse);
  if (!again || !*again) return false;
  held_ = std::move(*again);
  if (retaken != nullptr) *retaken = true;
  return true;
}

WorkerLockHolder workerLockHolder(PlatformServices& platform) {
  auto container = appGroupContainerURL(platform);
  if (!container) return WorkerLockHolder::nobody;
  const std::string path = path::appendComponent(*container, kWorkerLockFileName);
  if (!platform.fileLockIsHeld(path)) return WorkerLockHolder::nobody;
  const std::vector<LockHolder> holders = platform.fileLockHolders(path);
  if (std::ranges::any_of(holders, [](const LockHolder& holder) { return holder.running && holder.sameUser; })) {
    return WorkerLockHolder::ourWorker;
  }
  if (std::ranges::any_of(holders, [](const LockHolder& holder) { return holder.running; })) {
    return WorkerLockHolder::otherUser;
  }
  return holders.empty() ? WorkerLockHolder::unseen : WorkerLockHolder::departing;
}

}  // namespace bramble
