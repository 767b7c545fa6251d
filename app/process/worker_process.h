#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/platform_services.h"

namespace bramble::app {

/// The facts of process `processId`, or none when there is no such process
/// or it belongs to another user (so it cannot be one of this user's
/// workers); `PlatformServices::processFacts` in the worker.
using ProcessLookUp = std::function<std::optional<ProcessFacts>(int processId)>;

/// The last path component of a program's path ("Bramble").
std::string executableName(std::string_view executablePath);

/// "<host name>:<process id>": names this worker in the records it takes.
std::string currentWorkerId(PlatformServices& platform);

/// Whether the worker a task record names ("<host>:<process id>") may still
/// be running. A worker of another host cannot be seen from here and counts
/// as gone: the single-instance lock of the container vouches for that. On
/// this host it runs while a live process with that id runs an executable
/// of the worker's name; an id that does not parse names no worker.
bool workerMayBeAlive(std::string_view workerId, std::string_view ownHost, std::string_view executableName,
                      const ProcessLookUp& lookUp);

}  // namespace bramble::app
