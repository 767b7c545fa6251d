#pragma once

#include <chrono>
#include <string>

#include "base/error.h"
#include "launcher/launcher_system.h"

namespace bramble {

/// How long the launcher waits for the platform's launch report.
inline constexpr std::chrono::milliseconds kWorkerLaunchWaitLimit{15'000};

/// How long a launch that was reported as started waits for the new process
/// to show as a running instance. Shown at once on Linux; the wait only
/// bites when the worker has already ended again.
inline constexpr std::chrono::milliseconds kWorkerVisibleWaitLimit{1'000};

/// The one argument the application is started with.
inline constexpr std::string_view kWorkerArgument = "--worker";

/// Makes sure the application of `bundle` runs in worker mode. Fails with
/// code 4 when the bundle has no worker executable (then nothing else
/// happens). The rest runs under the container's launch lock
/// (`WorkerLaunchLock`). Does nothing more when a worker holds the container's instance
/// lock or an instance that serves our tasks runs (see `liveWorkers`). Otherwise
/// opens the application with "--worker" and waits at most
/// `kWorkerLaunchWaitLimit` for the report: a reported error is returned
/// unchanged; no report within the wait counts as success. After a reported
/// start it waits (at most `kWorkerVisibleWaitLimit`) until the new process
/// shows as a running instance, so that the next tool in finds the worker.
[[nodiscard]] Result<void> launchWorkerIfNeeded(LauncherSystem system, const std::string& bundle);

}  // namespace bramble
