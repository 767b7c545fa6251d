#pragma once

#include <optional>
#include <string>
#include <vector>

#include "launcher/launcher_system.h"

namespace bramble {

/// Whether a running instance of a bundle with the worker's identifier is a
/// worker that will run this user's tasks. It must run the bundle's main
/// program (in "Contents/MacOS"): other programs inside the bundle, such as
/// this tool in "Contents/Helpers", are not the application, and counting
/// them would make a tool take itself for a running worker. It must run as
/// this user with the same HOME (`ourHome`, none when we have none), from
/// which the container's location follows: an instance serving another
/// container never sees our tasks. An instance whose environment is not yet
/// shown (just after it started) counts, so that it is not started twice.
bool servesOurTasks(const RunningApplication& instance, const std::optional<std::string>& ourHome);

/// The process ids of the live workers of the application at `bundle` that
/// serve our tasks, in the order the platform lists them: the processes of
/// every bundle that declares `bundle`'s identifier (a copy of the
/// application elsewhere included); none when `bundle` declares none.
std::vector<int> liveWorkers(LauncherSystem system, const std::string& bundle);

/// True when a running worker of this user holds the container's instance
/// lock: then a worker runs for this container, and no process list is
/// needed to know it. A lock held by a process on its way out (a worker just
/// killed keeps it for a moment), or by another user's, does not count.
bool workerHoldsInstanceLock(LauncherSystem system);

}  // namespace bramble
