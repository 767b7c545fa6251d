#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/engine/recognizer.h"
#include "app/engine/speech_engines.h"
#include "app/process/worker_log.h"
#include "app/settings/settings_file.h"
#include "app/settings/worker_settings.h"
#include "platform/platform_services.h"
#include "store/container.h"

namespace bramble::app {

/// File names of the worker's own entries in the container. The instance
/// lock's is shared with the tool, which looks at that lock first.
using bramble::kWorkerLockFileName;
using bramble::kWorkerLogFileName;
/// What the worker learnt of finished tasks, for the next start.
inline constexpr const char* kWorkerIndexFileName = "bramble-worker.index";

/// The engines' part of the settings.
EngineSettings engineSettings(const WorkerSettings& settings);

/// Makes the speech engine for `settings`, once the worker holds its lock
/// and again when the settings change; what the engine has to say goes to
/// `log`. Never gives none.
using SpeechEngineMaker = std::function<std::unique_ptr<SpeechEngine>(const WorkerSettings& settings, WorkerLog& log)>;

/// Reads the settings (the settings file and the environment) as they are
/// now.
using SettingsLoader = std::function<LoadedWorkerSettings()>;

/// The worker: takes the single-instance lock (returning 0 at once when
/// another worker holds it), marks tasks a dead worker left running as
/// interrupted, then runs queued tasks oldest first until it has been idle
/// for `idleLimit`. Logs to "bramble-worker.log" in the container, where the
/// process's standard output and error go too. Touches the system only
/// through `platform`. Returns the process's exit status: 0, or 1 when the
/// container or the store cannot be used at all. An idle worker does not
/// return: it ends the process (`PlatformServices::exitProcess`) while it
/// holds the store lock, having let its instance lock go (see worker.cc).
///
/// The settings are read once the log is open (which file, and what was
/// wrong in it, is logged), and again before a task is claimed: when they
/// changed, the next tasks run with the new ones (the engine is made again
/// when its part changed; the tasks at work keep theirs). The number of task
/// threads and the watch of the tasks directory are set at the start: a
/// larger concurrency or another watch mode waits for the next start.
int runWorker(PlatformServices& platform, const SettingsLoader& loadSettings, const SpeechEngineMaker& makeEngine);
/// The same with settings that do not change.
int runWorker(PlatformServices& platform, const WorkerSettings& settings, const SpeechEngineMaker& makeEngine);

}  // namespace bramble::app
