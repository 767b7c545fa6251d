#pragma once

#include <optional>
#include <string>

#include "cli/command.h"
#include "cli/task_waiter.h"

namespace bramble {

/// "--wait-task <id> [--timeout <seconds>]": waits for the task to end and
/// prints its final record; exit 0 when it succeeded, else the record and
/// then TASK_FAILED or TASK_CANCELLED. WAIT_TIMED_OUT past the timeout. On a
/// terminal, standard error shows a line that rewrites itself while it waits.
int runWaitTask(const CommandContext& context);

/// The "--timeout" value: seconds as a decimal number from 0 (fractions
/// allowed, at most a billion); none when the text is no such number.
std::optional<std::chrono::milliseconds> parseTimeout(std::string_view text);

/// The progress line's text, for example
/// "running  42 %  00:31 of 01:14  waited 00:12".
std::string progressLine(const TaskWaitState& state);

}  // namespace bramble
