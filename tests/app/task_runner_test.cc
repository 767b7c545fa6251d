// The production of one task, from its claimed record to its outcome, with a
// fake speech engine: the queue, the audio limits, the outputs and the
// outcomes, not recognition itself.
#include "app/queue/task_runner.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "app/documents/summary.h"
#include "base/file_path.h"
#include "fake_speech_engine.h"
#include "model/task_json.h"
#include "support/fake_platform.h"
#include "support/process_runner.h"
#include "transcript/documents.h"
#include "transcript/segments_file.h"
#include "wav_fixture.h"

namespace bramble::app {
namespace {

using bramble::testing::FakePlatformServices;
using testing::FakeSpeechEngine;

// The fake platform's own container path, so the directories below lie where the runner under test
// looks for them.
constexpr const char* kContainer = FakePlatformServices::kContainer;
const std::string kTasks = std::string(kContainer) + "/CLITasks";
const std::string kOutputs = std::string(kContainer) + "/CLITranscriptions";

/// Calls a function at every step of progress; stops when it says so.
class ScriptedProgress : public TaskProgress {
 public:
  explicit ScriptedProgress(std::function<bool(double done, double total)> step) : step_(std::move(step)) {}
  // The call is counted before the step decides, so the report at which a script stops is counted
  // too.
  bool advance(double done, double total) override {
    ++calls;
    return step_(done, total);
  }
  int calls = 0;

 private:
  std::function<bool(double, double)> step_;
};

// Two file systems meet here: recordings are real files in a temporary directory, while task
// records and outputs live in the fake platform's map of files. GoogleTest builds a new fixture
// for every test, but several runs within one test share the queue, the engine, the recogniser
// slot and whatever earlier runs left in the map.
class TaskRunnerTest : public ::testing::Test {
 protected:
  TaskRunnerTest() {
    platform.addDirectory(kTasks);
    platform.wallClock = Instant(std::chrono::seconds(1'700'000'000));
  }

  /// Stores a queued task for `audio`, claims it and runs it.
  TaskOutcome run(const std::string& audio, const std::string& format = "txt", bool summarize = false,
                  TaskProgress& progress = noTaskProgress()) {
    CLITaskSnapshot record;
    // Static, so the count goes on across runs and tests. It fills the last byte of the id, clear
    // of the version and variant bits of a UUID, which gives up to 255 runs in one process ids of
    // their own; a second run in a test therefore does not overwrite the record of the first.
    static std::uint8_t counter = 0;
    std::array<std::uint8_t, 16> bytes{};
    bytes[15] = ++counter;
    record.id = Uuid::fromRandomBytes(bytes);
    record.audioPath = audio;
    record.language = "en";
    record.outputFormat = format;
    record.summarize = summarize;
    record.status = CLIAsyncTaskStatus::queued;
    record.createdAt = platform.wallClock;
    record.updatedAt = record.createdAt;
    // Set before the task runs, because progress callbacks read it while the runner is at work.
    // Afterwards record() goes on reading the latest run's task.
    taskPath = kTasks + "/" + record.id.toString() + ".json";
    platform.addFile(taskPath, *makeTaskFileEncoder().encode(record));
    // The record was put straight into the platform's files, so the queue has to scan for it
    // before it can be claimed.
    EXPECT_TRUE(queue.rescan());
    auto claimed = queue.claimNext();
    EXPECT_TRUE(claimed && *claimed);
    // EXPECT_TRUE does not leave the function, so this return keeps an empty claim from being
    // dereferenced below. The test has already failed by then, whatever outcome it was waiting
    // for.
    if (!claimed || !*claimed) return TaskReleased{};
    // Built anew for every run, so a limit that a test changes between two runs applies to the
    // next one.
    const TaskEnvironment environment{platform, queue, outcomes, log, engine, maximumSeconds};
    return runTask(environment, slot, **claimed, progress);
  }

  // Decodes the stored bytes at every call, so a copy kept by a test does not follow later
  // changes. Before the first run taskPath is empty and at() throws.
  CLITaskSnapshot record() const { return *decodeTaskRecord(platform.files.at(taskPath)); }

  // Counts files lying directly in the outputs directory, whatever their kind: transcripts,
  // summaries and segments files alike. The list is a copy, so a caller may erase from the
  // platform's files while looping over it.
  std::vector<std::string> outputs() const {
    std::vector<std::string> found;
    for (const auto& [file, bytes] : platform.files) {
      if (path::removeLastComponent(file) == kOutputs) found.push_back(file);
    }
    return found;
  }

  std::string audioFile(const std::string& name, const std::string& bytes) {
    const std::string path = audio.file(name);
    bramble::testing::writeFile(path, bytes);
    return path;
  }

  /// A file that is `bytes` long and costs no disk: a header, then a hole.
  std::string sparseFile(const std::string& name, const std::string& head, off_t bytes) {
    const std::string path = audioFile(name, head);
    // Growing a file with truncate writes no data: the new range reads as zeros, which the decoder
    // sees as ordinary file content.
    EXPECT_EQ(::truncate(path.c_str(), bytes), 0);
    return path;
  }

  // Must stay declared before the queue and the outcomes: members are initialised in order of
  // declaration, and both are built from the platform.
  FakePlatformServices platform;
  TaskQueue queue{platform, "host:42", kTasks, [](const std::string&) { return false; }};
  OutcomeQueue outcomes{platform};
  WorkerLog log;  // not opened: lines are dropped
  FakeSpeechEngine engine;
  RecognizerSlot slot;
  // 43,200 seconds, far above the clips made here; a test that needs another limit sets it before
  // calling run().
  double maximumSeconds = 12 * 3600.0;
  std::string taskPath;
  bramble::testing::TemporaryDirectory audio;
};

TEST_F(TaskRunnerTest, EachUtteranceBecomesALineOfTheTranscript) {
  const std::vector<std::int16_t> samples = testing::toneBursts(4);
  const TaskOutcome outcome = run(audioFile("bursts.wav", testing::wavOf(samples)));
  ASSERT_TRUE(std::holds_alternative<TaskProduced>(outcome));
  const CLITaskSnapshot done = record();
  EXPECT_EQ(done.status, CLIAsyncTaskStatus::succeeded);
  ASSERT_TRUE(done.transcriptPath);
  const std::string text = platform.files.at(*done.transcriptPath);
  // Four bursts parted by pauses of 0.7 s make four utterances. Four newlines for four lines mean
  // that the last line ends with one as well.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4) << text;
  EXPECT_TRUE(text.starts_with("speech lasting ")) << text;
}

TEST_F(TaskRunnerTest, ASucceededTaskKeepsItsSegmentsFileBesideItsDocuments) {
  const std::string clip = audioFile("bursts.wav", testing::wavOf(testing::toneBursts(3)));
  ASSERT_TRUE(std::holds_alternative<TaskProduced>(run(clip, "md", true)));
  const CLITaskSnapshot done = record();
  // Built from the task's id, as the test finds this file by its name and takes just the
  // document's path from the record.
  const std::string file = kOutputs + "/" + done.id.toString() + ".segments.json";
  ASSERT_TRUE(platform.files.contains(file));
  auto kept = decodeSegmentsFile(platform.files.at(file));
  ASSERT_TRUE(kept) << kept.error().description;
  EXPECT_EQ(kept->sourcePath, clip);
  EXPECT_EQ(kept->engine, "FakeEngine");
  EXPECT_EQ(kept->model, "fake-en-us");
  // A pause of 0.7 s comes first, then three times a burst of 0.8 s and a pause of 0.7 s: 5.2 s in
  // all.
  EXPECT_NEAR(kept->duration, 0.7 + 3 * 1.5, 0.05);
  ASSERT_EQ(kept->segments.size(), 3U);
  for (const Segment& segment : kept->segments) {
    ASSERT_FALSE(segment.words.empty());
    // The words must span their segment exactly: the first starts with it and the last ends with
    // it, on the recording's clock.
    EXPECT_DOUBLE_EQ(segment.words.front().start, segment.start);
    EXPECT_NEAR(segment.words.back().end, segment.end, 1e-9);
  }
  // The tool's export renders the same document from it as the worker wrote.
  EXPECT_EQ(renderMarkdown(*kept, DocumentKind::transcript), platform.files.at(*done.transcriptPath));
}

TEST_F(TaskRunnerTest, ARecordingWithoutSpeechSucceedsAndSaysSoInEveryFormat) {
  // 80,000 zero samples, which is five seconds at 16 kHz.
  const std::string silence = audioFile("silence.wav", testing::wavOf(std::vector<std::int16_t>(5 * 16000, 0)));
  for (const char* format : {"txt", "md", "docx"}) {
    const TaskOutcome outcome = run(silence, format, true);
    ASSERT_TRUE(std::holds_alternative<TaskProduced>(outcome)) << format;
    const CLITaskSnapshot done = record();
    EXPECT_EQ(done.status, CLIAsyncTaskStatus::succeeded) << format;
    // Summaries were asked for, so both documents must exist and both must carry the sentence,
    // even though there is nothing to sum up.
    for (const auto& output : {done.transcriptPath, done.summaryPath}) {
      ASSERT_TRUE(output) << format;
      const std::string bytes = platform.files.at(*output);
      if (std::string(format) == "docx") {
        EXPECT_TRUE(bytes.starts_with("PK")) << format;  // the text is compressed inside
      } else {
        EXPECT_NE(bytes.find("No speech was recognised."), std::string::npos) << format << ": " << bytes;
      }
    }
  }
}

TEST_F(TaskRunnerTest, HostileRecordingsEndWithTheirOwnCodeWithinSeconds) {
  ASSERT_EQ(::mkfifo(audio.file("fifo.wav").c_str(), 0600), 0);
  // The first header claims 0xFFFFFF00 bytes, at 32,000 bytes a second some 134,218 s or 37 hours,
  // and the file is 44 bytes longer to match. The padded files hold 0.35 + 0.3 + 0.35 = 1 s of
  // audio. Their length must come from the data chunk: 10 GiB taken as samples would be about 93
  // hours, over the limit of 12, and the task would fail.
  const struct {
    const char* name;
    std::string path;
    const char* code;  // none: succeeds
  } cases[] = {
      // The header claims 37 hours of audio; the file is a 4 GiB hole.
      {"37 hours", sparseFile("long.wav", testing::wavHeader(16000, 1, 0xFFFFFF00U), 0xFFFFFF2CLL), "AUDIO_TOO_LONG"},
      // One second of audio, then gigabytes of zeros after its data chunk.
      {"100 MB of padding", sparseFile("pad100m.wav", testing::wavOf(testing::toneBursts(1, 0.3, 0.35)), 100LL << 20),
       nullptr},
      {"10 GB of padding", sparseFile("pad10g.wav", testing::wavOf(testing::toneBursts(1, 0.3, 0.35)), 10LL << 30),
       nullptr},
      // Opening a FIFO for reading would wait for a writer for ever.
      {"a FIFO", audio.file("fifo.wav"), "AUDIO_DECODE_FAILED"},
      {"a directory", audio.path(), "AUDIO_DECODE_FAILED"},
      {"nothing", audio.file("gone.wav"), "AUDIO_MISSING"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Measured with the real clock, since the platform's clocks are values that the tests set by
    // hand.
    const auto start = std::chrono::steady_clock::now();
    const TaskOutcome outcome = run(c.path);
    // Generous for a busy machine; the faults took minutes or for ever.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    const CLITaskSnapshot done = record();
    if (c.code == nullptr) {
      EXPECT_TRUE(std::holds_alternative<TaskProduced>(outcome));
      EXPECT_EQ(done.status, CLIAsyncTaskStatus::succeeded);
    } else {
      ASSERT_TRUE(std::holds_alternative<TaskFailed>(outcome));
      EXPECT_EQ(done.status, CLIAsyncTaskStatus::failed);
      EXPECT_EQ(done.errorCode, c.code);
    }
  }
}

TEST_F(TaskRunnerTest, TheDurationLimitIsASetting) {
  // The clip lasts 5.2 s, so the same file is over this limit and under the 60 s set further down.
  maximumSeconds = 2;
  const std::string clip = audioFile("bursts.wav", testing::wavOf(testing::toneBursts(3)));
  run(clip);
  EXPECT_EQ(record().errorCode, "AUDIO_TOO_LONG");
  // The message has to name the setting, so that whoever reads the failed record learns what to
  // change.
  EXPECT_NE(record().errorDetail->find("BRAMBLE_WORKER_MAX_AUDIO_HOURS"), std::string::npos);
  maximumSeconds = 60;
  run(clip);
  EXPECT_EQ(record().status, CLIAsyncTaskStatus::succeeded);
}

TEST_F(TaskRunnerTest, RunningOutOfMemoryFailsOnlyThatTask) {
  const std::string clip = audioFile("bursts.wav", testing::wavOf(testing::toneBursts(2)));
  engine.exhaustMemory = true;
  run(clip);
  EXPECT_EQ(record().status, CLIAsyncTaskStatus::failed);
  EXPECT_EQ(record().errorCode, "OUT_OF_MEMORY");
  // The second run uses the same engine and recogniser slot, so the failure must have left both
  // fit for another task.
  engine.exhaustMemory = false;
  run(clip);
  EXPECT_EQ(record().status, CLIAsyncTaskStatus::succeeded);
}

TEST_F(TaskRunnerTest, AFailedTaskLeavesNoOutputsAndItsRecordNamesNone) {
  const std::string clip = audioFile("bursts.wav", testing::wavOf(testing::toneBursts(2)));
  // The transcript is written, the record moves to summarizing with it, then
  // the summary cannot be written (a full disk): the task fails, and nothing
  // it wrote outlives it.
  for (const std::string format : {"txt", "docx"}) {
    SCOPED_TRACE(format);
    // The failure is planted from within the run because the summary's file name contains the
    // task's id, which run() makes up. The first 36 characters of the record's file name are that
    // id, without ".json". Planting it again at later steps changes nothing.
    ScriptedProgress fullDiskForTheSummary([&](double, double) {
      const std::string id = path::lastComponent(taskPath).substr(0, 36);
      platform.writeFailures[kOutputs + "/" + id + "-summary." + format] = bramble::testing::fakeError(ENOSPC, "write");
      return true;
    });
    const TaskOutcome outcome = run(clip, format, true, fullDiskForTheSummary);
    ASSERT_TRUE(std::holds_alternative<TaskFailed>(outcome));
    const CLITaskSnapshot failed = record();
    EXPECT_EQ(failed.status, CLIAsyncTaskStatus::failed);
    EXPECT_EQ(failed.errorCode, "OUTPUT_WRITE_FAILED");
    // The record named the transcript while it was summarizing, so failing has to clear the path
    // as well as delete the file.
    EXPECT_FALSE(failed.transcriptPath);
    EXPECT_FALSE(failed.summaryPath);
    EXPECT_TRUE(outputs().empty());
  }
}

TEST_F(TaskRunnerTest, ALinkOrAnotherUsersDirectoryWhereOutputsGoFailsTheTaskWithNothingWritten) {
  const std::string clip = audioFile("bursts.wav", testing::wavOf(testing::toneBursts(2)));
  const std::string progress = std::string(kContainer) + "/CLIProgress";
  const struct {
    const char* name;
    std::string directory;
    bool link;
    const char* reason;
  } cases[] = {
      {"OutputsLink", kOutputs, true, "is a symbolic link"},
      {"ProgressLink", progress, true, "is a symbolic link"},
      {"OutputsOfAnotherUser", kOutputs, false, "belongs to another user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one platform; without clearing, the entry of the case before would still be
    // refused and hide the reason expected here.
    platform.symbolicLinks.clear();
    platform.otherUsersEntries.clear();
    platform.addDirectory(c.directory);  // where the link leads, or the directory itself
    (c.link ? platform.symbolicLinks : platform.otherUsersEntries).insert(c.directory);
    const TaskOutcome outcome = run(clip, "txt", true);
    ASSERT_TRUE(std::holds_alternative<TaskFailed>(outcome));
    EXPECT_EQ(record().errorCode, "CONTAINER_REFUSED");
    EXPECT_NE(record().errorDetail.value_or("").find(c.reason), std::string::npos) << *record().errorDetail;
    EXPECT_TRUE(outputs().empty());
    // outputs() covers one directory; this looks for progress files that were written in spite of
    // the refusal.
    for (const auto& [file, bytes] : platform.files) EXPECT_NE(path::removeLastComponent(file), progress) << file;
  }
  // Once the container is sound again, tasks run.
  platform.symbolicLinks.clear();
  platform.otherUsersEntries.clear();
  EXPECT_TRUE(std::holds_alternative<TaskProduced>(run(clip)));
}

TEST_F(TaskRunnerTest, ProgressCoversTheRecordingAndStoppingLeavesNoOutputs) {
  const std::string clip = audioFile("bursts.wav", testing::wavOf(testing::toneBursts(6)));
  double last = 0;
  ScriptedProgress watch([&](double done, double total) {
    EXPECT_GE(done, last);
    // The total may be zero, and then there is nothing to compare with. The slack of 0.01 s allows
    // for rounding.
    if (total > 0) {
      EXPECT_LE(done, total + 0.01);
    }
    last = done;
    return true;
  });
  ASSERT_TRUE(std::holds_alternative<TaskProduced>(run(clip, "md", true, watch)));
  // The last report must reach the end of the recording: 0.7 + 6 × 1.5 = 9.7 s.
  EXPECT_NEAR(last, 0.7 + 6 * 1.5, 0.05);
  EXPECT_GE(watch.calls, 2);
  // Clears what the finished run produced, so that the checks below see just the files of the
  // stopped runs.
  for (const std::string& file : outputs()) platform.files.erase(file);

  // Stopped at the first step, and again after the transcript was written.
  for (const int stopAt : {1, 3}) {
    SCOPED_TRACE(stopAt);
    int steps = 0;
    // With stopAt 3 the first two reports return true and the third returns false; with 1 the very
    // first does.
    ScriptedProgress stop([&](double, double) { return ++steps < stopAt; });
    const TaskOutcome outcome = run(clip, "md", true, stop);
    EXPECT_TRUE(std::holds_alternative<TaskStopped>(outcome));
    // Equal counts show that the runner asked no more once it was told to stop.
    EXPECT_EQ(steps, stopAt);
    EXPECT_TRUE(outputs().empty());
    // The record is the listener's business (a cancel writes it).
    EXPECT_NE(record().status, CLIAsyncTaskStatus::succeeded);
    EXPECT_NE(record().status, CLIAsyncTaskStatus::failed);
  }
}

TEST_F(TaskRunnerTest, AStopAskedWithinAnUtteranceEndsTheTaskBeforeThatUtteranceIsDone) {
  // One utterance of 6 s: the fake searches it in 15 pieces.
  const std::string clip = audioFile("long.wav", testing::wavOf(testing::toneBursts(1, 6.0, 0.7)));
  ScriptedProgress stopWithin([&](double done, double) {
    platform.monotonicClock += std::chrono::seconds(1);  // every report is passed on
    return done == 0;  // decoding reports nothing done; the first report with some is within the utterance
  });
  const TaskOutcome outcome = run(clip, "txt", false, stopWithin);
  EXPECT_TRUE(std::holds_alternative<TaskStopped>(outcome));
  // The stop took effect after the first piece, not at the end of the utterance.
  EXPECT_EQ(engine.piecesSearched, 1);
  EXPECT_EQ(engine.utterancesFinished, 0);
  EXPECT_TRUE(outputs().empty());

  // Asked at every piece, the same recording is heard through to the end.
  ScriptedProgress watch([&](double, double) {
    platform.monotonicClock += std::chrono::seconds(1);
    return true;
  });
  ASSERT_TRUE(std::holds_alternative<TaskProduced>(run(clip, "txt", false, watch)));
  // The stopped run added nothing to this count, so the one utterance belongs to this run.
  EXPECT_EQ(engine.utterancesFinished, 1);
  EXPECT_GE(watch.calls, 15);
}

TEST_F(TaskRunnerTest, ATaskThatStopsBeingOursEndsReleasedWithItsRecordUntouched) {
  const std::string clip = audioFile("bursts.wav", testing::wavOf(testing::toneBursts(2)));
  // Cancelled by someone else while it runs.
  ScriptedProgress cancel([&](double, double) {
    // Changes the status in the record as it stands now, keeping the other fields the runner has
    // written, and goes past the queue as another process would.
    CLITaskSnapshot current = record();
    current.status = CLIAsyncTaskStatus::cancelled;
    platform.files[taskPath] = *makeTaskFileEncoder().encode(current);
    // Progress never asks for a stop here, so the runner has to learn of the cancel from the
    // record itself.
    return true;
  });
  const TaskOutcome outcome = run(clip, "txt", true, cancel);
  EXPECT_TRUE(std::holds_alternative<TaskReleased>(outcome));
  EXPECT_EQ(record().status, CLIAsyncTaskStatus::cancelled);
  EXPECT_FALSE(record().errorCode);
  EXPECT_TRUE(outputs().empty());
}

}  // namespace
}  // namespace bramble::app
