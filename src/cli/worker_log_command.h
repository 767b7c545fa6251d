#pragma once

#include "cli/command.h"

namespace bramble {

/// "--worker-log [--follow]": prints the worker's log of this container, the
/// part moved aside at the last rotation first ("bramble-worker.log.1", when
/// there is one). With "--follow" it then prints what is added as it comes,
/// also across rotations, and waits for a log that does not exist yet; it
/// runs until it is stopped, or until its output is closed (exit status 1).
/// WORKER_LOG_NOT_FOUND when there is no log (without "--follow").
int runWorkerLog(const CommandContext& context);

}  // namespace bramble
