#pragma once

#include "cli/command.h"

namespace bramble {

/// "--retry-task <id>... [--app-bundle <Bramble.app>]": enqueues each failed
/// or cancelled task again (an interrupted one is failed) as a new task with
/// the same audio, language, format and summary flag, checking the audio and
/// starting the worker as an enqueue does, and prints "TASK_ID=<new ID>" for
/// it. TASK_NOT_RETRYABLE for a queued, running or succeeded task. The old
/// record stays until it is removed.
int runRetryTask(const CommandContext& context);

}  // namespace bramble
