#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/engine/recognizer.h"
#include "app/engine/speech_engines.h"
#include "app/process/worker_log.h"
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

/// Settings from the environment, for tests and tuning:
/// - `BRAMBLE_WORKER_CONCURRENCY`: a whole number from 1; never more than
///   the number of processor cores (the default);
/// - `BRAMBLE_WORKER_IDLE_SECONDS`: seconds without work before exiting
///   (default 60; fractions allowed);
/// - `BRAMBLE_WORKER_WATCH=poll`: poll the tasks directory every second
///   instead of watching it;
/// - `BRAMBLE_WORKER_MAX_AUDIO_HOURS`: the longest recording a task takes, in
///   hours of audio (default 12; fractions allowed);
/// - `BRAMBLE_SPEECH_MODEL_DIR`: where the PocketSphinx models are;
/// - `BRAMBLE_WHISPER_MODEL_DIR`: where the Whisper models are (see
///   `whisperModelDirectory` for the default);
/// - `BRAMBLE_WHISPER_MODEL`: one more Whisper model file.
/// Values that do not parse are ignored.
WorkerSettings workerSettingsFromEnvironment(PlatformServices& platform);

/// The engines' part of the settings.
EngineSettings engineSettings(const WorkerSettings& settings);

/// Makes the speech engine, once the worker holds its lock; what the engine
/// has to say goes to `log`. Never gives none.
using SpeechEngineMaker = std::function<std::unique_ptr<SpeechEngine>(WorkerLog& log)>;

/// The worker: takes the single-instance lock (returning 0 at once when
/// another worker holds it), marks tasks a dead worker left running as
/// interrupted, then runs queued tasks oldest first until it has been idle
/// for `idleLimit`. Logs to "bramble-worker.log" in the container, where the
/// process's standard output and error go too. Touches the system only
/// through `platform`. Returns the process's exit status: 0, or 1 when the
/// container or the store cannot be used at all. An idle worker does not
/// return: it ends the process (`PlatformServices::exitProcess`) while it
/// holds the store lock, having let its instance lock go (see worker.cc).
int runWorker(PlatformServices& platform, const WorkerSettings& settings, const SpeechEngineMaker& makeEngine);

}  // namespace bramble::app
