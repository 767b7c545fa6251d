#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace bramble::app {

/// What the system tells of a running process.
struct ProcessFacts {
  /// The last path component of its executable.
  std::string executableName;
  /// Ended but not yet reaped.
  bool zombie = false;
};

/// The facts of process `pid`, or none when there is no such process or it
/// belongs to another user (so it cannot be one of this user's workers).
using ProcessLookUp = std::function<std::optional<ProcessFacts>(long pid)>;

/// Looks processes up in /proc.
std::optional<ProcessFacts> lookUpProcess(long pid);

/// The last path component of this process's executable ("Bramble").
std::string ownExecutableName();

/// The host name of this machine.
std::string ownHostName();

/// Whether the worker a task record names ("<host>:<process id>") may still
/// be running. A worker of another host cannot be seen from here and counts
/// as gone: the single-instance lock of the container vouches for that. On
/// this host it runs while a live process with that id runs an executable
/// of the worker's name; an id that does not parse names no worker.
bool workerMayBeAlive(std::string_view workerId, std::string_view ownHost, std::string_view executableName,
                      const ProcessLookUp& lookUp);

}  // namespace bramble::app
