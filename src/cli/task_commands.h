#pragma once

#include "cli/arguments.h"
#include "platform/platform_services.h"

namespace bramble {

/// "--list-tasks [--status <state>[,<state>...]]": every task as the line
/// "--task-status" prints for it, oldest first; unreadable task files are
/// left out with a "Warning: " line each on standard error.
[[noreturn]] void runListTasks(const Arguments& arguments, PlatformServices& platform);

/// "--cancel-task <id>": a queued, running or summarizing task becomes
/// "cancelled"; prints the changed record.
[[noreturn]] void runCancelTask(const Arguments& arguments, PlatformServices& platform);

/// "--remove-task <id>": removes an ended task's record and the outputs it
/// names inside "CLITranscriptions"; prints "REMOVED=<ID>".
[[noreturn]] void runRemoveTask(const Arguments& arguments, PlatformServices& platform);

/// "--version": "BrambleCLI <version>".
[[noreturn]] void runVersion();

}  // namespace bramble
