#pragma once

#include "platform/clock.h"
#include "platform/file_locks.h"
#include "platform/file_system.h"
#include "platform/other_processes.h"
#include "platform/platform_services.h"
#include "platform/this_process.h"
#include "store/store_system.h"

namespace bramble {

/// What the launcher touches of the system, and nothing more: files (a
/// bundle and its program exist), this process (its program, working
/// directory and HOME), other processes (the running workers, a launch, the
/// worker lock's holders), and lock files and the clock (the launch lock, the
/// waits for a launched worker). Handed by value; it only refers to the roles.
struct LauncherSystem {
  /// The platform's own roles, as `main` hands them.
  LauncherSystem(PlatformServices& platform)  // NOLINT(google-explicit-constructor): every role of one platform
      : files(platform), locks(platform), clock(platform), thisProcess(platform), otherProcesses(platform) {}

  /// The part of it that the store touches.
  StoreSystem store() const { return {files, locks, clock}; }

  FileSystem& files;
  FileLocks& locks;
  Clock& clock;
  ThisProcess& thisProcess;
  OtherProcesses& otherProcesses;
};

}  // namespace bramble
