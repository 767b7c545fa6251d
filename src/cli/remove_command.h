#pragma once

#include "cli/command.h"

namespace bramble {

/// "--remove-task <id>...": removes an ended task's record and the outputs
/// it names inside "CLITranscriptions"; prints "REMOVED=<ID>".
int runRemoveTask(const CommandContext& context);

}  // namespace bramble
