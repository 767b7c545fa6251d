#include "app/queue/task_runner.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <new>
#include <optional>

#include "app/documents/summary.h"
#include "app/documents/transcript_document.h"
#include "app/engine/transcription.h"
#include "base/file_path.h"
#include "store/container.h"
#include "store/container_check.h"
#include "store/task_change.h"
#include "store/task_outputs.h"
#include "store/task_progress.h"
#include "transcript/segments_file.h"

namespace bramble::app {
namespace {

// The task's progress listener is told at most this often (unless forced)
// while the task decodes and recognises; both ask to report every fraction
// of a second of work, so a request to stop is heard within about this
// interval plus the listener's own delay.
constexpr std::chrono::milliseconds kProgressInterval{100};

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string fixed(double value, int decimals = 2) {
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

/// Passes progress on, at most every `kProgressInterval` unless forced, and
/// remembers a request to stop.
class ProgressReporter {
 public:
  ProgressReporter(PlatformServices& platform, TaskProgress& progress) : platform_(platform), progress_(progress) {}

  /// False once the listener asked to stop.
  [[nodiscard]] bool report(double done, double total, bool force = false) {
    if (stopped_) return false;
    const MonotonicInstant now = platform_.monotonicNow();
    if (!force && reported_ && now - last_ < kProgressInterval) return true;
    reported_ = true;
    last_ = now;
    stopped_ = !progress_.advance(done, total);
    return !stopped_;
  }

 private:
  PlatformServices& platform_;
  TaskProgress& progress_;
  MonotonicInstant last_{};
  bool reported_ = false;
  bool stopped_ = false;
};

class TaskWork {
 public:
  TaskWork(const TaskEnvironment& environment, RecognizerSlot& slot, const StoredTask& task, TaskProgress& progress)
      : env_(environment), slot_(slot), task_(task), id_(task.record.id.toString()), progress_(progress) {}

  TaskOutcome run() {
    const CLITaskSnapshot& record = task_.record;
    log("started: audio " + record.audioPath + ", language " + record.language + ", format " + record.outputFormat +
        (record.summarize ? ", with summary" : ""));
    const auto started = std::chrono::steady_clock::now();
    TaskOutcome outcome = produceGuarded();
    if (std::holds_alternative<TaskReleased>(outcome)) {
      removeOutputs();
      log("no longer this worker's task; left as it is");
      return outcome;
    }
    if (std::holds_alternative<TaskStopped>(outcome)) {
      removeOutputs();
      log("stopped; record left as it is, outputs removed");
      return outcome;
    }
    if (const auto* produced = std::get_if<TaskProduced>(&outcome)) {
      finish(
          [outputs = produced->outputs](const CLITaskSnapshot& current, std::string_view worker, Instant now) {
            return succeedTask(current, worker, outputs.transcriptPath, outputs.summaryPath, now);
          },
          "succeeded in " + fixed(secondsSince(started)) + " s: " + produced->outputs.transcriptPath);
      return outcome;
    }
    const TaskFailure& failure = std::get<TaskFailed>(outcome).failure;
    // A task that did not succeed leaves no outputs: what it wrote goes
    // first (which also frees room on a full disk for the record), and the
    // record names none.
    removeOutputs();
    finish([failure](const CLITaskSnapshot& current, std::string_view worker,
                     Instant now) { return failTask(current, worker, failure.code, oneLine(failure.detail), now); },
           "failed: " + failure.code + ": " + failure.detail);
    return outcome;
  }

 private:
  void log(const std::string& message) { env_.log.write("task " + id_ + ": " + message); }

  /// Hands the task's outcome to the outcome queue, which records it now or, when
  /// the write fails (a full disk), keeps it and tries again later.
  /// `recorded` is logged once the record says so, never before; the outputs
  /// of an outcome that is declined (the task is no longer this worker's)
  /// are removed, so that none are left that no record names.
  /// `transition` makes the record final (see model/task_lifecycle.h).
  template <class Transition>
  void finish(const Transition& transition, const std::string& recorded) {
    WorkerLog& workerLog = env_.log;
    PlatformServices& platform = env_.platform;
    const std::string worker = env_.queue.workerId();
    const std::string prefix = "task " + id_ + ": ";
    std::vector<std::string> outputs = written_;
    (void)env_.outcomes.record(FinalOutcome{
        task_.path,
        [worker, transition](const CLITaskSnapshot& current, Instant now) { return transition(current, worker, now); },
        [&workerLog, &platform, prefix, recorded, outputs](OutcomeDelivery how, const std::string& error) {
          switch (how) {
            case OutcomeDelivery::recorded:
              workerLog.write(prefix + recorded);
              return;
            case OutcomeDelivery::deferred:
              workerLog.write(prefix + "cannot record the outcome yet (" + recorded + "): " + error + "; trying again");
              return;
            case OutcomeDelivery::declined:
              for (const std::string& file : outputs) (void)platform.removeItem(file);
              workerLog.write(prefix + "no longer this worker's task; outcome not recorded" +
                              (outputs.empty() ? "" : ", outputs removed"));
              return;
          }
        }});
  }

  /// Moves the record to "summarizing", with the transcript already
  /// available. None when the task is no longer this worker's.
  [[nodiscard]] std::optional<TaskOutcome> markSummarizing(const std::string& transcriptPath) {
    const std::string& worker = env_.queue.workerId();
    auto changed = changeTask(env_.platform, task_.path, [&](const CLITaskSnapshot& current, Instant now) {
      return beginSummary(current, worker, transcriptPath, now);
    });
    if (changed && changed->kind == TaskChangeResult::Kind::unreadable) changed = std::unexpected(*changed->error);
    if (!changed) {
      // Without its status change the task cannot go on honestly.
      return TaskFailed{
          {failure_code::kOutputWriteFailed, "cannot update the task record: " + changed.error().description}};
    }
    if (changed->kind != TaskChangeResult::Kind::written) return TaskReleased{};
    return std::nullopt;
  }

  /// The refusal of a directory the task writes into: one that is a symbolic
  /// link (or another user's) would send its files wherever it points.
  [[nodiscard]] std::optional<TaskFailure> refusedDirectory(bool outputsOnly = false) {
    for (const std::string_view name : {kTranscriptionsDirectoryName, kProgressDirectoryName}) {
      if (outputsOnly && name != kTranscriptionsDirectoryName) continue;
      if (auto refused = containerDirectoryRefusal(env_.platform, name)) {
        return TaskFailure{failure_code::kContainerRefused, oneLine(*refused)};
      }
    }
    return std::nullopt;
  }

  [[nodiscard]] TaskResult<std::string> writeDocument(const Transcript& transcript, DocumentKind kind) {
    const std::string& format = task_.record.outputFormat;
    auto bytes = renderDocument(transcript, kind, format);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    return writeOutput(
        taskDocumentFileName(task_.record.id,
                             kind == DocumentKind::summary ? TaskDocument::summary : TaskDocument::transcript, format),
        *bytes);
  }

  /// Writes "<ID>.segments.json", from which the tool exports the
  /// transcript in other forms later.
  [[nodiscard]] TaskResult<std::string> writeSegments(const Transcript& transcript) {
    return writeOutput(taskSegmentsFileName(task_.record.id), encodeSegmentsFile(transcript));
  }

  /// Writes `name` in the outputs directory, atomically, readable by its
  /// owner only; remembered so that a task that does not succeed can take
  /// it back.
  [[nodiscard]] TaskResult<std::string> writeOutput(const std::string& name, std::string_view bytes) {
    // Looked at again: the task may have run for a long time since.
    if (auto refused = refusedDirectory(/*outputsOnly=*/true)) return std::unexpected(std::move(*refused));
    auto directory = ensureContainerDirectory(env_.platform, kTranscriptionsDirectoryName);
    if (!directory) {
      return std::unexpected(
          TaskFailure{failure_code::kOutputWriteFailed,
                      oneLine("cannot make the outputs directory: " + directory.error().description)});
    }
    std::string file = path::appendComponent(*directory, name);
    if (auto written = env_.platform.writeFileAtomically(file, bytes); !written) {
      return std::unexpected(TaskFailure{failure_code::kOutputWriteFailed,
                                         oneLine("cannot write " + file + ": " + written.error().description)});
    }
    written_.push_back(file);
    return file;
  }

  void removeOutputs() {
    for (const std::string& file : written_) {
      if (auto removed = env_.platform.removeItem(file); !removed) {
        log("cannot remove " + file + ": " + removed.error().description);
      }
    }
    written_.clear();
  }

  /// Records `code` for this task at once: the recogniser library is about
  /// to end the process (see FatalErrorGuard).
  FatalErrorGuard failOnFatalError(const char* code) {
    return FatalErrorGuard([this, code](std::string_view message) {
      const TaskFailure failure{code, oneLine("The speech recogniser stopped the worker: " + std::string(message))};
      finish([failure](const CLITaskSnapshot& current, std::string_view worker,
                       Instant now) { return failTask(current, worker, failure.code, failure.detail, now); },
             "failed: " + failure.code + ": " + failure.detail);
    });
  }

  /// A task that runs out of memory fails on its own; the worker and the
  /// tasks beside it carry on.
  TaskOutcome produceGuarded() {
    try {
      return produce();
    } catch (const std::bad_alloc&) {
      return TaskFailed{{failure_code::kOutOfMemory, "The worker ran out of memory for this recording."}};
    }
  }

  [[nodiscard]] TaskOutcome produce() {
    const CLITaskSnapshot& record = task_.record;
    ProgressReporter progress(env_.platform, progress_);
    // Cheap checks first: a task that cannot succeed fails before any
    // decoding or model loading.
    if (!isSupportedFormat(record.outputFormat)) {
      return TaskFailed{{failure_code::kUnsupportedFormat, oneLine("The output format \"" + record.outputFormat +
                                                                   "\" is not supported; use txt, md or docx.")}};
    }
    if (auto refused = refusedDirectory()) return TaskFailed{std::move(*refused)};
    auto model = env_.engine.modelFor(record.language);
    if (!model) return TaskFailed{std::move(model.error())};

    if (!progress.report(0, 0, true)) return TaskStopped{};

    auto transcribed = [&] {
      const FatalErrorGuard guard = failOnFatalError(failure_code::kRecognitionFailed);
      return transcribeRecording(
          record.audioPath, *model, env_.engine.sampleRate(),
          [&] {
            const FatalErrorGuard loading = failOnFatalError(failure_code::kModelLoadFailed);
            return slot_.recognizerFor(env_.engine, *model, env_.log);
          },
          env_.maximumAudioSeconds, [&](double done, double total) { return progress.report(done, total); });
    }();
    if (auto* failed = std::get_if<TaskFailure>(&transcribed)) return TaskFailed{std::move(*failed)};
    if (std::holds_alternative<TranscriptionStopped>(transcribed)) return TaskStopped{};
    const Transcription& transcription = std::get<Transcription>(transcribed);
    const Transcript& transcript = transcription.transcript;
    log("decoded " + fixed(transcript.duration) + " s of audio and recognised " +
        std::to_string(transcript.segments.size()) + " segments in " + fixed(transcription.seconds, 3) +
        " s (recognition " + fixed(transcription.recognitionSeconds, 3) + " s, real-time factor " +
        fixed(transcript.duration > 0 ? transcription.seconds / transcript.duration : 0, 3) + ")" +
        (transcription.detectedLanguage.empty() ? "" : "; language heard: " + transcription.detectedLanguage));

    auto transcriptPath = writeDocument(transcript, DocumentKind::transcript);
    if (!transcriptPath) return TaskFailed{std::move(transcriptPath.error())};
    if (auto segments = writeSegments(transcript); !segments) return TaskFailed{std::move(segments.error())};
    TaskOutputs outputs{*transcriptPath, std::nullopt};
    if (!record.summarize) {
      if (!progress.report(transcript.duration, transcript.duration, true)) return TaskStopped{};
      return TaskProduced{std::move(outputs)};
    }

    if (auto ended = markSummarizing(*transcriptPath)) return std::move(*ended);
    if (!progress.report(transcript.duration, transcript.duration, true)) return TaskStopped{};
    Transcript summary = summarize(transcript);
    auto summaryPath = writeDocument(summary, DocumentKind::summary);
    if (!summaryPath) return TaskFailed{std::move(summaryPath.error())};
    outputs.summaryPath = *summaryPath;
    if (!progress.report(transcript.duration, transcript.duration, true)) return TaskStopped{};
    return TaskProduced{std::move(outputs)};
  }

  const TaskEnvironment& env_;
  RecognizerSlot& slot_;
  const StoredTask& task_;
  const std::string id_;
  TaskProgress& progress_;
  std::vector<std::string> written_;
};

class NoProgress final : public TaskProgress {
 public:
  bool advance(double, double) override { return true; }
};

}  // namespace

TaskProgress& noTaskProgress() {
  static NoProgress none;
  return none;
}

TaskResult<Recognizer*> RecognizerSlot::recognizerFor(const SpeechEngine& engine, const SpeechModel& model,
                                                      WorkerLog& log) {
  const std::string key = model.engine + "\n" + model.acousticModel + "\n" + model.modelFile;
  const auto found = loaded_.find(key);
  if (found != loaded_.end() && found->second.revision == model.revision) return found->second.recognizer.get();
  // The replaced model's recogniser goes first: two large models at once
  // may not fit.
  if (found != loaded_.end()) loaded_.erase(found);
  const std::string which =
      model.tag + " speech model" + (model.engine.empty() ? "" : " (" + model.engine + " " + model.name + ")");
  const auto start = std::chrono::steady_clock::now();
  auto recognizer = engine.load(model);
  if (!recognizer) {
    log.write("cannot load the " + which + ": " + recognizer.error().detail);
    return std::unexpected(std::move(recognizer.error()));
  }
  log.write("loaded the " + which + " in " + fixed(secondsSince(start)) + " s");
  Recognizer* loaded = recognizer->get();
  loaded_[key] = Loaded{model.revision, std::move(*recognizer)};
  return loaded;
}

TaskOutcome runTask(const TaskEnvironment& environment, RecognizerSlot& slot, const StoredTask& claimed,
                    TaskProgress& progress) {
  return TaskWork(environment, slot, claimed, progress).run();
}

}  // namespace bramble::app
