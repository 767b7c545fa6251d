#pragma once

#include "platform/clock.h"
#include "platform/file_locks.h"
#include "platform/file_system.h"
#include "platform/platform_services.h"

namespace bramble {

/// What the store touches of the operating system, and nothing more: files
/// (the container, task files, outputs, progress files), lock files (the
/// store, launch and worker locks) and the clock (a new task's time and
/// identifier). Handed by value; it only refers to the roles.
struct StoreSystem {
  StoreSystem(FileSystem& files, FileLocks& locks, Clock& clock) : files(files), locks(locks), clock(clock) {}
  /// The platform's own three roles, as `main` hands them.
  StoreSystem(PlatformServices& platform)  // NOLINT(google-explicit-constructor): every role of one platform
      : files(platform), locks(platform), clock(platform) {}

  FileSystem& files;
  FileLocks& locks;
  Clock& clock;
};

}  // namespace bramble
