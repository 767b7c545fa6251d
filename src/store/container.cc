#include "store/container.h"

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
  const int descriptor = platform.openLockFile(path::appendComponent(*container, kTaskStoreLockFileName));
  if (descriptor == -1) return std::unexpected(makeCLIError(CLIErrorCode::lockFileOpenFailed));
  if (platform.lockExclusive(descriptor) != 0) {
    Error error = makeCLIError(CLIErrorCode::lockAcquireFailed);
    platform.unlock(descriptor);
    platform.closeDescriptor(descriptor);
    return std::unexpected(std::move(error));
  }
  return TaskStoreLock(HeldLockFile(platform, descriptor));
}

std::optional<WorkerLaunchLock> WorkerLaunchLock::acquire(PlatformServices& platform) {
  auto container = appGroupContainerURL(platform);
  if (!container) return std::nullopt;
  const int descriptor = platform.openLockFile(path::appendComponent(*container, kWorkerLaunchLockFileName));
  if (descriptor == -1) return std::nullopt;
  if (platform.lockExclusive(descriptor) != 0) {
    platform.closeDescriptor(descriptor);
    return std::nullopt;
  }
  return WorkerLaunchLock(HeldLockFile(platform, descriptor));
}

HeldLockFile::~HeldLockFile() {
  if (descriptor_ == -1) return;
  platform_->unlock(descriptor_);
  platform_->closeDescriptor(descriptor_);
}

}  // namespace bramble
