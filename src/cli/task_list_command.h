#pragma once

#include "cli/command.h"

namespace bramble {

/// "--list-tasks [--status <state>[,<state>...]] [--table]": every task as
/// the line "--task-status" prints for it, oldest first; unreadable task
/// files are left out with a "Warning: " line each on standard error,
/// written before the list.
int runListTasks(const CommandContext& context);

}  // namespace bramble
