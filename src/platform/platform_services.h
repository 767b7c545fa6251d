#pragma once

#include "platform/change_watches.h"
#include "platform/clock.h"
#include "platform/file_locks.h"
#include "platform/file_system.h"
#include "platform/other_processes.h"
#include "platform/process_signals.h"
#include "platform/this_process.h"

namespace bramble {

/// Every operating-system operation the tool and the worker use, one role
/// interface each: files (`FileSystem`), lock files (`FileLocks`), time and
/// identifiers (`Clock`), this process (`ThisProcess`), other processes
/// (`OtherProcesses`), signals (`ProcessSignals`) and change watches
/// (`ChangeWatches`). The rest of the program never calls the system
/// directly, so tests can put a fake in its place. `main` makes the one
/// implementation and hands each part of the program the roles it uses.
/// Methods are thin: they do one system operation and report its outcome;
/// deciding what to call and in which order belongs to the callers.
class PlatformServices : public FileSystem,
                         public FileLocks,
                         public Clock,
                         public ThisProcess,
                         public OtherProcesses,
                         public ProcessSignals,
                         public ChangeWatches {
 public:
  ~PlatformServices() override = default;
};

}  // namespace bramble
