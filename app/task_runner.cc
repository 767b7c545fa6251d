/*
 * Carries one claimed task from its audio file to a recorded outcome. A short-lived TaskWork
 * decodes, recognises and writes the documents in produce, which hands back either output paths or
 * a failure, and run turns that result into a final status change. Status changes go through the
 * queue's update with an ownership test on the freshly read record, so a task that changed hands
 * is left alone. Documents are written before the record names them. Loaded models stay in the
 * RecognizerSlot, keyed by tag, for later tasks.
 */
#include "app/task_runner.h"

#include <chrono>
#include <cstdio>
#include <optional>

#include "app/audio_decoder.h"
#include "app/speech_segmenter.h"
#include "app/summary.h"
#include "app/transcript_document.h"
#include "platform/file_path.h"
#include "store/container.h"

namespace bramble::app {
namespace {

// Not a failure of the task: the record stopped being this worker's, so
// nothing more is written to it.
constexpr const char* kReleased = "";

// Paths of documents already written; summaryPath stays unset when the task asked for no summary.
struct Outputs {
  std::string transcriptPath;
  std::optional<std::string> summaryPath;
};

// The steady clock keeps durations right when the system time is changed during a task.
double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// fixed(2.5) gives "2.50". Text beyond 31 characters is cut off rather than overrunning the
// buffer.
std::string fixed(double value, int decimals = 2) {
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

class TaskWork {
 public:
  TaskWork(const TaskEnvironment& environment, RecognizerSlot& slot, const StoredTask& task)
      : env_(environment), slot_(slot), task_(task), id_(task.record.id.toString()) {}

  void run() {
    const CLITaskSnapshot& record = task_.record;
    log("started: audio " + record.audioPath + ", language " + record.language + ", format " +
        record.outputFormat + (record.summarize ? ", with summary" : ""));
    const auto started = std::chrono::steady_clock::now();
    TaskResult<Outputs> outputs = produce();
    // Tested before the failure branch, so giving up a task is neither logged as a failure nor
    // offered to the queue as one.
    if (!outputs && outputs.error().code == kReleased) {
      log("no longer this worker's task; left as it is");
      return;
    }
    if (outputs) {
      finish([&](CLITaskSnapshot& current, Instant now) {
        current.status = CLIAsyncTaskStatus::succeeded;
        current.transcriptPath = outputs->transcriptPath;
        current.summaryPath = outputs->summaryPath;
        current.errorCode.reset();
        current.errorDetail.reset();
        current.finishedAt = now;
      });
      log("succeeded in " + fixed(secondsSince(started)) + " s: " + outputs->transcriptPath);
      return;
    }
    const TaskFailure& failure = outputs.error();
    finish([&](CLITaskSnapshot& current, Instant now) {
      current.status = CLIAsyncTaskStatus::failed;
      current.errorCode = failure.code;
      current.errorDetail = oneLine(failure.detail);
      current.finishedAt = now;
    });
    log("failed: " + failure.code + ": " + failure.detail);
  }

 private:
  void log(const std::string& message) { env_.log.write("task " + id_ + ": " + message); }

  // Applies a final change only if the task is still this worker's. The test runs inside update's
  // callback, under the store lock and on the record just re-read, so nobody holding to that lock
  // can change the task between the test and the write.
  template <class Change>
  void finish(Change change) {
    const std::string& worker = env_.queue.workerId();
    auto updated = env_.queue.update(task_.path, [&](CLITaskSnapshot& current, Instant now) {
      if (!ownedBy(current, worker)) return false;
      change(current, now);
      return true;
    });
    if (!updated) {
      // The record stays "running"; the next worker to start marks it
      // interrupted, so the task is not stuck for ever.
      log("cannot record the outcome: " + updated.error().description);
    } else if (*updated == UpdateOutcome::declined) {
      log("the task changed meanwhile; outcome not recorded");
    }
  }

  /// Moves the record to "summarizing", with the transcript already
  /// available.
  [[nodiscard]] TaskResult<void> markSummarizing(const std::string& transcriptPath) {
    const std::string& worker = env_.queue.workerId();
    // The time argument goes unused because the task is not finished yet; update stamps updatedAt
    // itself.
    auto updated = env_.queue.update(task_.path, [&](CLITaskSnapshot& current, Instant) {
      if (!ownedBy(current, worker)) return false;
      current.status = CLIAsyncTaskStatus::summarizing;
      current.transcriptPath = transcriptPath;
      return true;
    });
    if (!updated) {
      // Without its status change the task cannot go on honestly.
      return std::unexpected(TaskFailure{failure_code::kOutputWriteFailed,
                                         "cannot update the task record: " + updated.error().description});
    }
    // The marker passes up through produce to run, which then stops. The transcript already
    // written stays on disk.
    if (*updated == UpdateOutcome::declined) return std::unexpected(TaskFailure{kReleased, ""});
    return {};
  }

  // Renders the whole document in memory before touching the directory, so a rendering failure
  // leaves no file and keeps its own error code. Directory and write failures are both reported as
  // kOutputWriteFailed.
  [[nodiscard]] TaskResult<std::string> writeDocument(const Transcript& transcript, DocumentKind kind) {
    const std::string& format = task_.record.outputFormat;
    auto bytes = renderDocument(transcript, kind, format);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    auto directory = ensureContainerDirectory(env_.platform, kTranscriptionsDirectoryName);
    if (!directory) {
      return std::unexpected(TaskFailure{failure_code::kOutputWriteFailed,
                                         oneLine("cannot make the outputs directory: " + directory.error().description)});
    }
    std::string file = path::appendComponent(*directory, outputFileName(id_, kind, format));
    if (auto written = env_.platform.writeFileAtomically(file, *bytes); !written) {
      return std::unexpected(TaskFailure{failure_code::kOutputWriteFailed,
                                         oneLine("cannot write " + file + ": " + written.error().description)});
    }
    return file;
  }

  /// Records `code` for this task at once: the recogniser library is about
  /// to end the process (see FatalErrorGuard).
  FatalErrorGuard failOnFatalError(const char* code) {
    // The callback captures this, so the guard must not outlive the TaskWork. It has to write the
    // record itself, since control does not come back to run; otherwise the task would stay
    // "running" until the next worker start marks it interrupted.
    return FatalErrorGuard([this, code](std::string_view message) {
      const TaskFailure failure{code, oneLine("The speech recogniser stopped the worker: " + std::string(message))};
      log("failed: " + failure.code + ": " + failure.detail);
      finish([&](CLITaskSnapshot& current, Instant now) {
        current.status = CLIAsyncTaskStatus::failed;
        current.errorCode = failure.code;
        current.errorDetail = failure.detail;
        current.finishedAt = now;
      });
    });
  }

  // Returns at the first step that fails and leaves recording that failure to run.
  [[nodiscard]] TaskResult<Outputs> produce() {
    const CLITaskSnapshot& record = task_.record;
    // Cheap checks first: a task that cannot succeed fails before any
    // decoding or model loading.
    if (!isSupportedFormat(record.outputFormat)) {
      return std::unexpected(TaskFailure{failure_code::kUnsupportedFormat,
                                         oneLine("The output format \"" + record.outputFormat +
                                                 "\" is not supported; use txt, md or docx.")});
    }
    auto model = modelForLanguage(record.language, installedSpeechModels(env_.modelDirectory));
    if (!model) return std::unexpected(std::move(model.error()));

    auto clock = std::chrono::steady_clock::now();
    auto audio = decodeAudioFile(record.audioPath);
    if (!audio) return std::unexpected(std::move(audio.error()));
    const double decodeSeconds = secondsSince(clock);

    // The lambda limits the guard to loading, so a fatal error here is recorded as a load failure,
    // and one in the later guarded block as a recognition failure.
    TaskResult<Recognizer*> recognizer = [&] {
      const FatalErrorGuard guard = failOnFatalError(failure_code::kModelLoadFailed);
      return slot_.recognizerFor(*model, env_.log);
    }();
    if (!recognizer) return std::unexpected(std::move(recognizer.error()));

    // Restarted so that model loading is left out of the recognition time; finding the speech
    // spans is counted in it.
    clock = std::chrono::steady_clock::now();
    const std::vector<SpeechSpan> spans = findSpeech(audio->samples);
    TaskResult<std::vector<Segment>> segments = [&] {
      const FatalErrorGuard guard = failOnFatalError(failure_code::kRecognitionFailed);
      return (*recognizer)->recognize(audio->samples, spans);
    }();
    if (!segments) return std::unexpected(std::move(segments.error()));
    const double recognizeSeconds = secondsSince(clock);
    const double audioSeconds = audio->seconds();
    // Decoding in 1.5 s and recognising in 28.5 s for 60 s of audio gives a factor of 0.500; audio
    // of no length gives 0 instead of a division by zero. The segment count must be read here,
    // before the segments are moved away below.
    log("decoded " + fixed(audioSeconds) + " s of audio in " + fixed(decodeSeconds, 3) + " s, recognised " +
        std::to_string(segments->size()) + " segments in " + fixed(recognizeSeconds, 3) +
        " s (real-time factor " + fixed(audioSeconds > 0 ? (decodeSeconds + recognizeSeconds) / audioSeconds : 0, 3) +
        ")");

    Transcript transcript{record.audioPath, model->tag, audioSeconds, std::move(*segments)};
    auto transcriptPath = writeDocument(transcript, DocumentKind::transcript);
    if (!transcriptPath) return std::unexpected(std::move(transcriptPath.error()));
    Outputs outputs{*transcriptPath, std::nullopt};
    if (!record.summarize) return outputs;

    // From here the record names the transcript, and a later summary failure does not clear that
    // path.
    if (auto marked = markSummarizing(*transcriptPath); !marked) return std::unexpected(std::move(marked.error()));
    // The copy keeps the audio path, language tag and duration; only the segments are replaced.
    Transcript summary = transcript;
    summary.segments = summarize(transcript.segments);
    auto summaryPath = writeDocument(summary, DocumentKind::summary);
    if (!summaryPath) return std::unexpected(std::move(summaryPath.error()));
    outputs.summaryPath = *summaryPath;
    return outputs;
  }

  const TaskEnvironment& env_;
  RecognizerSlot& slot_;
  const StoredTask& task_;
  const std::string id_;
};

}  // namespace

// A model is stored only after it loads, so a failure leaves no entry behind. The returned pointer
// is owned by the map and stays valid as long as the slot. Nothing here locks the map, so a slot
// belongs to one thread at a time.
TaskResult<Recognizer*> RecognizerSlot::recognizerFor(const SpeechModel& model, WorkerLog& log) {
  if (const auto found = loaded_.find(model.tag); found != loaded_.end()) return found->second.get();
  const auto start = std::chrono::steady_clock::now();
  auto recognizer = Recognizer::load(model);
  if (!recognizer) {
    log.write("cannot load the " + model.tag + " speech model: " + recognizer.error().detail);
    return std::unexpected(std::move(recognizer.error()));
  }
  log.write("loaded the " + model.tag + " speech model in " + fixed(secondsSince(start)) + " s");
  // Taken before the move, which leaves the source pointer null.
  Recognizer* loaded = recognizer->get();
  loaded_.emplace(model.tag, std::move(*recognizer));
  return loaded;
}

// The id alone is not enough, because finishing a task leaves workerId in the record. The status
// test makes a second attempt to finish it decline: once "failed" is recorded, a later "succeeded"
// cannot replace it.
bool ownedBy(const CLITaskSnapshot& record, const std::string& workerId) {
  return (record.status == CLIAsyncTaskStatus::running || record.status == CLIAsyncTaskStatus::summarizing) &&
         record.workerId == workerId;
}

void runTask(const TaskEnvironment& environment, RecognizerSlot& slot, const StoredTask& claimed) {
  TaskWork(environment, slot, claimed).run();
}

}  // namespace bramble::app
