#pragma once

#include <map>
#include <memory>
#include <string>

#include "app/recognizer.h"
#include "app/speech_model.h"
#include "app/task_queue.h"
#include "app/worker_log.h"
#include "platform/platform_services.h"

namespace bramble::app {

/// The recognisers of one worker thread: each language's model is loaded the
/// first time a task needs it and kept for the worker's life, so only the
/// first task of a thread pays for loading.
class RecognizerSlot {
 public:
  /// The loaded recogniser for `model`. Failure: "MODEL_LOAD_FAILED" (and
  /// the next task tries again).
  [[nodiscard]] TaskResult<Recognizer*> recognizerFor(const SpeechModel& model, WorkerLog& log);

 private:
  std::map<std::string, std::unique_ptr<Recognizer>> loaded_;
};

/// What the worker threads share; every part is safe to use from several
/// threads at once.
struct TaskEnvironment {
  PlatformServices& platform;
  TaskQueue& queue;
  WorkerLog& log;
  std::string modelDirectory;
};

/// Carries a task that this worker has claimed (status running) to its end:
/// decodes, recognises, writes the outputs, then records "succeeded" with
/// the output paths, or "failed" with an error code and detail. The store
/// lock is taken only for each short status change, never while decoding,
/// recognising or writing outputs. Every status change first re-reads the
/// task file; if the task is no longer this worker's (cancelled, removed,
/// taken over), the worker stops and leaves the file as it found it.
void runTask(const TaskEnvironment& environment, RecognizerSlot& slot, const StoredTask& claimed);

/// True while `record` is still being worked on by `workerId`.
bool ownedBy(const CLITaskSnapshot& record, const std::string& workerId);

}  // namespace bramble::app
