#pragma once

#include "cli/command.h"

namespace bramble {

/// "--cancel-task <id>...": a queued, running or summarizing task becomes
/// "cancelled"; prints the changed record.
int runCancelTask(const CommandContext& context);

}  // namespace bramble
