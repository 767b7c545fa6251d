#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "app/engine/recognizer.h"
#include "app/engine/speech_model.h"
#include "app/process/worker_log.h"
#include "app/queue/outcome_queue.h"
#include "app/queue/task_queue.h"
#include "app/task/task_progress.h"
#include "platform/platform_services.h"

namespace bramble::app {

/// The recognisers of one worker thread: each model is loaded the first time
/// a task needs it and kept for the worker's life (a model that serves
/// several languages once for all of them), so only the first task of a
/// thread pays for loading. A model whose files were replaced is loaded again.
class RecognizerSlot {
 public:
  /// The loaded recogniser for `model`. Failure: "MODEL_LOAD_FAILED" (and
  /// the next task tries again).
  [[nodiscard]] TaskResult<Recognizer*> recognizerFor(const SpeechEngine& engine, const SpeechModel& model,
                                                      WorkerLog& log);

 private:
  struct Loaded {
    std::string revision;
    std::unique_ptr<Recognizer> recognizer;
  };
  /// By engine and model files.
  std::map<std::string, Loaded> loaded_;
};

/// What the worker threads share; every part is safe to use from several
/// threads at once.
struct TaskEnvironment {
  PlatformServices& platform;
  TaskQueue& queue;
  /// Where the task threads hand in their outcomes.
  OutcomeQueue& outcomes;
  WorkerLog& log;
  const SpeechEngine& engine;
  /// The longest recording a task takes, in seconds of audio.
  double maximumAudioSeconds = 12 * 3600.0;
};

/// The files a finished task wrote.
struct TaskOutputs {
  std::string transcriptPath;
  std::optional<std::string> summaryPath;
};

/// How the production of a task's outputs ended.
struct TaskProduced {
  TaskOutputs outputs;
};
struct TaskFailed {
  TaskFailure failure;
};
/// The record stopped being this worker's meanwhile (cancelled, removed,
/// taken over): nothing more is written to it.
struct TaskReleased {};
/// The task's progress listener asked it to stop.
struct TaskStopped {};
using TaskOutcome = std::variant<TaskProduced, TaskFailed, TaskReleased, TaskStopped>;

/// Carries a task that this worker has claimed (status running) to its end:
/// decodes, recognises, writes the outputs, then records "succeeded" with
/// the output paths, or "failed" with an error code and detail. The store
/// lock is taken only for each short status change, never while decoding,
/// recognising or writing outputs. Every status change first re-reads the
/// task file; if the task is no longer this worker's (cancelled, removed,
/// taken over), the worker stops and leaves the file as it found it.
/// `progress` hears how far the task has come and may stop it: a stopped
/// task leaves its record as it is and no outputs behind.
/// Returns how it ended.
TaskOutcome runTask(const TaskEnvironment& environment, RecognizerSlot& slot, const StoredTask& claimed,
                    TaskProgress& progress = noTaskProgress());

}  // namespace bramble::app
