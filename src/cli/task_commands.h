#pragma once

#include "cli/command.h"

namespace bramble {

/// "--list-tasks [--status <state>[,<state>...]]": every task as the line
/// "--task-status" prints for it, oldest first; unreadable task files are
/// left out with a "Warning: " line each on standard error, written before
/// the list.
int runListTasks(const CommandContext& context);

/// "--cancel-task <id>": a queued, running or summarizing task becomes
/// "cancelled"; prints the changed record.
int runCancelTask(const CommandContext& context);

/// "--remove-task <id>": removes an ended task's record and the outputs it
/// names inside "CLITranscriptions"; prints "REMOVED=<ID>".
int runRemoveTask(const CommandContext& context);

/// "--version": "BrambleCLI <version>".
int runVersion(const CommandContext& context);

}  // namespace bramble
