// The whole road with the real programs: the tool enqueues, the worker
// application transcribes, the tool reports. HOME is a fresh temporary
// directory in every test.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <zip.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include "end_to_end_fixture.h"
#include "model/task_json.h"
#include "support/process_runner.h"
#include "wav_fixture.h"
#include "whisper_test_support.h"

namespace bramble::app {
namespace {

using namespace std::chrono_literals;
using bramble::testing::ChildProcess;
using bramble::testing::RunOptions;
using bramble::testing::RunResult;
namespace fs = std::filesystem;

// Generous: recognition shares a small machine with other test programs.
constexpr auto kTaskTimeout = 180s;

/// The text of word/document.xml inside a Word file, or "" when unreadable.
std::string documentXmlOf(const std::string& docx) {
  int error = 0;
  zip_t* archive = zip_open(docx.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (archive == nullptr) return "";
  std::string content;
  zip_stat_t stat;
  if (zip_stat(archive, "word/document.xml", 0, &stat) == 0) {
    content.resize(stat.size);
    zip_file_t* file = zip_fopen(archive, "word/document.xml", 0);
    if (file == nullptr || zip_fread(file, content.data(), stat.size) != static_cast<zip_int64_t>(stat.size)) {
      content.clear();
    }
    if (file != nullptr) zip_fclose(file);
  }
  zip_close(archive);
  return content;
}

/// Holds the worker's single-instance lock of a container, as a running
/// worker would: a worker started meanwhile gives up at once, so a task
/// stays queued for as long as the test needs.
class HeldWorkerLock {
 public:
  explicit HeldWorkerLock(const std::string& container) {
    fs::create_directories(container);
    fd_ = ::open((container + "/" + std::string(kWorkerLockFileName)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_NE(fd_, -1);
    EXPECT_EQ(::flock(fd_, LOCK_EX | LOCK_NB), 0);
  }
  HeldWorkerLock(const HeldWorkerLock&) = delete;
  HeldWorkerLock& operator=(const HeldWorkerLock&) = delete;
  ~HeldWorkerLock() { release(); }
  void release() {
    if (fd_ != -1) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

class WorkerEndToEnd : public testing::EndToEndTest {
 protected:
  std::string transcriptions() const { return container() + "/CLITranscriptions"; }
  std::string taskFile(const std::string& id) const { return container() + "/CLITasks/" + id + ".json"; }

  /// Waits until no process runs this test's worker executable: a worker the
  /// tool launched while the test held the worker lock has given up.
  void waitUntilNoPrivateWorkerRuns() {
    const fs::path worker = privateWorker();
    const auto runs = [&worker] {
      std::error_code error;
      for (const auto& entry : fs::directory_iterator("/proc", error)) {
        std::error_code unreadable;
        if (fs::read_symlink(entry.path() / "exe", unreadable) == worker) return true;
      }
      return false;
    };
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (runs() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    ASSERT_FALSE(runs()) << "a launched worker did not give up";
  }

  /// Enqueues with `tool` and returns the task id (empty on failure).
  std::string enqueue(const std::string& tool, const std::string& audio, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {tool, "--enqueue-transcription", "--audio", audio};
    if (std::find(extra.begin(), extra.end(), "--language") == extra.end())
      extra.insert(extra.end(), {"--language", "en-US"});
    argv.insert(argv.end(), extra.begin(), extra.end());
    const RunResult result = bramble::testing::run(argv, options());
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(result.out.starts_with("TASK_ID=")) << result.out;
    std::string id = result.out.size() > 8 ? result.out.substr(8) : "";
    while (!id.empty() && id.back() == '\n') id.pop_back();
    return id;
  }

  /// Follows the task until it ends; also checks that the statuses seen come
  /// in the order a task moves through them.
  CLITaskSnapshot waitForEnd(const std::string& id) {
    static const std::vector<CLIAsyncTaskStatus> order = {CLIAsyncTaskStatus::queued, CLIAsyncTaskStatus::running,
                                                          CLIAsyncTaskStatus::summarizing};
    std::size_t reached = 0;
    const auto deadline = std::chrono::steady_clock::now() + kTaskTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto record = status(id);
      if (record) {
        const auto at = std::find(order.begin(), order.end(), record->status);
        if (at == order.end()) return *record;
        const auto index = static_cast<std::size_t>(at - order.begin());
        EXPECT_GE(index, reached) << "went back to " << statusText(record->status);
        reached = std::max(reached, index);
      }
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "task " << id << " did not end; worker log:\n" << workerLog();
    return status(id).value_or(CLITaskSnapshot{});
  }

  /// Runs the worker directly and waits for it to leave (it goes after one
  /// idle second).
  int runWorkerToTheEnd(const std::string& worker) {
    ChildProcess child({worker, "--worker"}, options());
    const auto deadline = std::chrono::steady_clock::now() + kTaskTimeout;
    while (child.running() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(child.running()) << "the worker did not exit; log:\n" << workerLog();
    return child.wait().status;  // kills a worker still running
  }

  /// Waits until the worker log holds `text`.
  bool logShows(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + kTaskTimeout;
    while (workerLog().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  /// Writes a queued task file as the tool would, and returns its id.
  std::string queueTask(const std::string& id, const std::string& audio, Instant createdAt) {
    CLITaskSnapshot task;
    task.id = *Uuid::parse(id);
    task.audioPath = audio;
    task.language = "en-US";
    task.outputFormat = "txt";
    task.status = CLIAsyncTaskStatus::queued;
    task.createdAt = createdAt;
    task.updatedAt = createdAt;
    bramble::testing::writeFile(taskFile(id), *makeTaskFileEncoder().encode(task));
    return id;
  }

  /// A copy of a LibriVox clip that the test may change or remove.
  std::string copyOfClip(const std::string& name) {
    const std::string copy = home.path() + "/audio/" + name + ".wav";
    fs::create_directories(home.path() + "/audio");
    fs::copy_file(testing::librivoxClip(name), copy);
    return copy;
  }
};

TEST_F(WorkerEndToEnd, TranscribesARecordingWithASummaryAsWordDocuments) {
  // The real tool of the build directory finds Bramble.app next to it.
  const std::string audio = testing::librivoxClip("0870");
  const std::string id = enqueue(BRAMBLE_CLI_BINARY, audio, {"--summary", "--format", "docx"});
  ASSERT_FALSE(id.empty());
  const CLITaskSnapshot record = waitForEnd(id);

  ASSERT_EQ(record.status, CLIAsyncTaskStatus::succeeded)
      << record.errorCode.value_or("") << ": " << record.errorDetail.value_or("") << "\n"
      << workerLog();
  EXPECT_EQ(record.id.toString(), id);
  EXPECT_EQ(record.audioPath, audio);
  EXPECT_EQ(record.language, "en-US");
  EXPECT_EQ(record.outputFormat, "docx");
  EXPECT_TRUE(record.summarize);
  EXPECT_EQ(record.transcriptPath, transcriptions() + "/" + id + ".docx");
  EXPECT_EQ(record.summaryPath, transcriptions() + "/" + id + "-summary.docx");
  EXPECT_FALSE(record.errorCode);
  EXPECT_FALSE(record.errorDetail);
  EXPECT_FALSE(record.recordingId);

  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  ASSERT_TRUE(record.workerId);
  EXPECT_TRUE(std::regex_match(*record.workerId, std::regex(std::string(host) + R"(:\d+)"))) << *record.workerId;
  ASSERT_TRUE(record.startedAt && record.finishedAt);
  EXPECT_LE(record.createdAt, *record.startedAt);
  EXPECT_LE(*record.startedAt, *record.finishedAt);
  EXPECT_EQ(record.updatedAt, *record.finishedAt);

  // The worker writes task files in the one task-file form.
  EXPECT_EQ(bramble::testing::readFile(taskFile(id)), makeTaskFileEncoder().encode(record).value_or(""));

  // What was said is the user's alone.
  for (const std::string& output : {*record.transcriptPath, *record.summaryPath}) {
    EXPECT_EQ(fs::status(output).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write)
        << output;
  }

  const std::string transcript = documentXmlOf(*record.transcriptPath);
  EXPECT_NE(transcript.find("leisure to consider how much"), std::string::npos) << transcript;
  EXPECT_NE(transcript.find("in his power"), std::string::npos) << transcript;
  const std::string summary = documentXmlOf(*record.summaryPath);
  EXPECT_NE(summary.find("Summary: sense_and_sensibility_01_austen_64kb-0870.wav"), std::string::npos) << summary;
  // One short utterance is too little to summarise: the summary says so
  // instead of repeating it.
  EXPECT_NE(summary.find("The transcript is too short to summarise."), std::string::npos) << summary;
  EXPECT_EQ(summary.find("leisure to consider"), std::string::npos) << summary;
}

TEST_F(WorkerEndToEnd, TheToolInsideTheBundleLaunchesItsWorker) {
  const std::string id =
      enqueue(privateTool(), testing::librivoxClip("0880"), {"--language", "EN_us", "--format", "md"});
  ASSERT_FALSE(id.empty());
  const CLITaskSnapshot record = waitForEnd(id);
  ASSERT_EQ(record.status, CLIAsyncTaskStatus::succeeded) << record.errorDetail.value_or("") << "\n" << workerLog();
  EXPECT_FALSE(record.summaryPath);  // no summary asked for
  ASSERT_TRUE(record.transcriptPath);
  const std::string markdown = bramble::testing::readFile(*record.transcriptPath);
  EXPECT_TRUE(markdown.starts_with("# Transcript: ")) << markdown;
  EXPECT_NE(markdown.find("- **Language:** en-US\n"), std::string::npos) << markdown;
  EXPECT_NE(markdown.find("young man"), std::string::npos) << markdown;
  EXPECT_FALSE(fs::exists(transcriptions() + "/" + id + "-summary.md"));
}

TEST_F(WorkerEndToEnd, ALanguageWithoutAModelFailsNamingTheInstalledOnes) {
  const std::string id = enqueue(privateTool(), testing::librivoxClip("0880"), {"--language", "fr", "--summary"});
  const CLITaskSnapshot record = waitForEnd(id);
  EXPECT_EQ(record.status, CLIAsyncTaskStatus::failed);
  EXPECT_EQ(record.errorCode, "UNSUPPORTED_LANGUAGE");
  ASSERT_TRUE(record.errorDetail);
  EXPECT_NE(record.errorDetail->find("en-US"), std::string::npos) << *record.errorDetail;
  EXPECT_TRUE(record.finishedAt);
  EXPECT_FALSE(record.transcriptPath);
  EXPECT_FALSE(record.summaryPath);
}

/// Failures that need the task queued while something changes under it: the
/// test holds the worker lock through the enqueue (the launched worker gives
/// up at once), breaks something, then runs the worker itself.
struct QueuedFailure {
  const char* name;
  const char* expectedCode;
  void (*breakSomething)(const std::string& audio, const std::string& container);
};

void PrintTo(const QueuedFailure& failure, std::ostream* out) { *out << failure.name; }

class WorkerFailures : public WorkerEndToEnd, public ::testing::WithParamInterface<QueuedFailure> {};

TEST_P(WorkerFailures, EndTheTaskWithTheirCode) {
  const std::string audio = copyOfClip("0930");
  HeldWorkerLock held(container());
  const std::string id = enqueue(privateTool(), audio, {"--format", "txt"});
  ASSERT_FALSE(id.empty());
  GetParam().breakSomething(audio, container());
  waitUntilNoPrivateWorkerRuns();
  held.release();

  EXPECT_EQ(runWorkerToTheEnd(privateWorker()), 0);
  const auto record = status(id);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->status, CLIAsyncTaskStatus::failed) << workerLog();
  EXPECT_EQ(record->errorCode, GetParam().expectedCode) << record->errorDetail.value_or("");
  ASSERT_TRUE(record->errorDetail);
  EXPECT_FALSE(record->errorDetail->empty());
  EXPECT_EQ(record->errorDetail->find('\n'), std::string::npos);
  EXPECT_TRUE(record->finishedAt);
  EXPECT_FALSE(record->transcriptPath);
}

INSTANTIATE_TEST_SUITE_P(
    Codes, WorkerFailures,
    ::testing::Values(QueuedFailure{"AudioRemovedAfterEnqueue", "AUDIO_MISSING",
                                    [](const std::string& audio, const std::string&) { fs::remove(audio); }},
                      QueuedFailure{"AudioReplacedByNoise", "AUDIO_DECODE_FAILED",
                                    [](const std::string& audio, const std::string&) {
                                      bramble::testing::writeFile(audio, std::string(50'000, '\x3C'));
                                    }},
                      QueuedFailure{"OutputsDirectoryCannotBeWritten", "OUTPUT_WRITE_FAILED",
                                    [](const std::string&, const std::string& container) {
                                      // A file where the directory should be stops even a
                                      // process that ignores permissions.
                                      fs::remove_all(container + "/CLITranscriptions");
                                      bramble::testing::writeFile(container + "/CLITranscriptions", "in the way");
                                    }}),
    [](const ::testing::TestParamInfo<QueuedFailure>& info) { return std::string(info.param.name); });

TEST_F(WorkerEndToEnd, ADamagedModelFailsTheTaskBeforeTheRecogniserEndsTheWorker) {
  // A model whose files are there but empty: the recogniser library ends the
  // process when it meets one, so the task must be marked failed first.
  const std::string models = home.path() + "/models";
  bramble::testing::writeFile(models + "/en-us/en-us/mdef", "");
  bramble::testing::writeFile(models + "/en-us/en-us.lm.bin", "");
  bramble::testing::writeFile(models + "/en-us/cmudict-en-us.dict", "");
  HeldWorkerLock held(container());
  const std::string id = enqueue(privateTool(), testing::librivoxClip("0880"));
  waitUntilNoPrivateWorkerRuns();
  held.release();

  RunOptions o = options();
  o.set["BRAMBLE_SPEECH_MODEL_DIR"] = models;
  ChildProcess worker({privateWorker(), "--worker"}, o);
  const auto deadline = std::chrono::steady_clock::now() + kTaskTimeout;
  while (worker.running() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  EXPECT_NE(worker.wait().status, 0);
  const auto record = status(id);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->status, CLIAsyncTaskStatus::failed) << workerLog();
  EXPECT_EQ(record->errorCode, "MODEL_LOAD_FAILED");
  ASSERT_TRUE(record->errorDetail);
  EXPECT_NE(record->errorDetail->find("mdef"), std::string::npos) << *record->errorDetail;
}

TEST_F(WorkerEndToEnd, ATaskLeftRunningByADeadWorkerIsMarkedInterrupted) {
  CLITaskSnapshot stale;
  stale.id = *Uuid::parse("0D0D0D0D-1111-4222-8333-444444444444");
  stale.audioPath = testing::librivoxClip("0880");
  stale.language = "en";
  stale.outputFormat = "txt";
  stale.status = CLIAsyncTaskStatus::summarizing;
  stale.workerId = "gone-host:12345";
  stale.createdAt = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) - 1h;
  stale.updatedAt = stale.createdAt;
  stale.startedAt = stale.createdAt;
  bramble::testing::writeFile(taskFile(stale.id.toString()), *makeTaskFileEncoder().encode(stale));

  EXPECT_EQ(runWorkerToTheEnd(privateWorker()), 0);
  const auto record = status(stale.id.toString());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->status, CLIAsyncTaskStatus::failed);
  EXPECT_EQ(record->errorCode, "WORKER_INTERRUPTED");
  ASSERT_TRUE(record->errorDetail);
  EXPECT_NE(record->errorDetail->find("gone-host:12345"), std::string::npos);
  EXPECT_EQ(record->workerId, "gone-host:12345");  // who had it stays on record
  EXPECT_TRUE(record->finishedAt);
}

TEST_F(WorkerEndToEnd, AStartRemovesOutputsThatOutlivedTheirTasks) {
  // Left by workers that died between writing an output and recording it, or
  // by a removal that knew only the names a record gave.
  const auto ended = [&](const std::string& id, CLIAsyncTaskStatus status) {
    CLITaskSnapshot record;
    record.id = *Uuid::parse(id);
    record.audioPath = testing::librivoxClip("0880");
    record.language = "en";
    record.outputFormat = "txt";
    record.status = status;
    record.createdAt = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) - 1h;
    record.updatedAt = record.createdAt;
    record.finishedAt = record.createdAt;
    if (status == CLIAsyncTaskStatus::succeeded) record.transcriptPath = transcriptions() + "/" + id + ".txt";
    bramble::testing::writeFile(taskFile(id), *makeTaskFileEncoder().encode(record));
  };
  const std::string succeeded = "5C5C5C5C-0000-4000-8000-000000000001";
  const std::string failed = "FA1FA1FA-0000-4000-8000-000000000002";
  const std::string gone = "06060606-0000-4000-8000-000000000003";
  ended(succeeded, CLIAsyncTaskStatus::succeeded);
  ended(failed, CLIAsyncTaskStatus::failed);
  const struct {
    std::string name;
    bool kept;
  } files[] = {
      {succeeded + ".txt", true}, {succeeded + ".segments.json", true},
      {failed + ".txt", false},   {failed + "-summary.txt", false},
      {gone + ".md", false},      {"." + gone + ".docx.tmp-a1b2c3d4", false},
      {"my notes.txt", true},
  };
  fs::create_directories(transcriptions());
  for (const auto& file : files) bramble::testing::writeFile(transcriptions() + "/" + file.name, "words\n");
  fs::create_directories(container() + "/CLIProgress");
  bramble::testing::writeFile(container() + "/CLIProgress/" + failed + ".progress", "1.000 2.000\n");

  EXPECT_EQ(runWorkerToTheEnd(privateWorker()), 0);
  for (const auto& file : files) {
    EXPECT_EQ(fs::exists(transcriptions() + "/" + file.name), file.kept) << file.name << "\n" << workerLog();
  }
  EXPECT_FALSE(fs::exists(container() + "/CLIProgress/" + failed + ".progress"));
}

TEST_F(WorkerEndToEnd, NeitherProgramTouchesTheContainerOfAHomeThatIsAnotherUsers) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can act on another user's home";
  // Root with a user's HOME, as "sudo -E" runs a command: the user's queued
  // task must stay the user's, and nothing may become root's.
  const std::string id = queueTask("0E0E0E0E-0000-4000-8000-000000000001", testing::librivoxClip("0880"),
                                   std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
  const std::string before = bramble::testing::readFile(taskFile(id));
  constexpr uid_t kUser = 65534;
  for (const auto& entry : fs::recursive_directory_iterator(home.path())) {
    ASSERT_EQ(::lchown(entry.path().c_str(), kUser, kUser), 0) << entry.path();
  }
  ASSERT_EQ(::chown(home.path().c_str(), kUser, kUser), 0);

  const RunResult worker = bramble::testing::run({privateWorker(), "--worker"}, options());
  EXPECT_EQ(worker.status, 1);
  EXPECT_NE(worker.err.find("another user"), std::string::npos) << worker.err;
  const RunResult enqueued = bramble::testing::run(
      {privateTool(), "--enqueue-transcription", "--audio", testing::librivoxClip("0880"), "--language", "en"},
      options());
  EXPECT_EQ(enqueued.status, 1);
  EXPECT_EQ(enqueued.err, "Error: TASK_CREATE_FAILED\nUnable to access the App Group container.\n");
  const RunResult status = bramble::testing::run({privateTool(), "--task-status", id}, options());
  EXPECT_EQ(status.err, "Error: TASK_READ_FAILED\nUnable to access the App Group container.\n");
  // Nor are the user's models root's to list.
  const RunResult models = bramble::testing::run({privateTool(), "--list-models"}, options());
  EXPECT_EQ(models.status, 1);
  EXPECT_EQ(models.out, "");
  EXPECT_EQ(models.err, "Error: MODEL_LIST_FAILED\nUnable to access the App Group container.\n");
  const RunResult workerModels = bramble::testing::run({privateWorker(), "--list-models"}, options());
  EXPECT_EQ(workerModels.status, 1);
  EXPECT_EQ(workerModels.out, "");
  EXPECT_EQ(workerModels.err, "Unable to access the App Group container.\n");

  EXPECT_EQ(bramble::testing::readFile(taskFile(id)), before);
  for (const auto& entry : fs::recursive_directory_iterator(home.path())) {
    struct stat info {};
    ASSERT_EQ(::lstat(entry.path().c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, kUser) << entry.path() << " now belongs to root";
  }
}

TEST_F(WorkerEndToEnd, ATasksDirectoryThatIsALinkIsRefusedAndWhatItLeadsToIsLeftAlone) {
  const std::string elsewhere = home.path() + "/elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directories(container());
  fs::create_directory_symlink(elsewhere, container() + "/CLITasks");
  const std::string id = queueTask("0E0E0E0E-0000-4000-8000-000000000002", testing::librivoxClip("0880"),
                                   std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
  const std::string before = bramble::testing::readFile(elsewhere + "/" + id + ".json");

  EXPECT_EQ(runWorkerToTheEnd(privateWorker()), 1);
  EXPECT_NE(workerLog().find("refusing the container: CLITasks in the container"), std::string::npos) << workerLog();
  EXPECT_EQ(bramble::testing::readFile(elsewhere + "/" + id + ".json"), before);
}

TEST_F(WorkerEndToEnd, AnOutputsDirectoryThatIsALinkFailsTheTaskAndNothingIsWrittenThere) {
  // The user's own link to a directory the worker should not write into.
  const std::string elsewhere = home.path() + "/elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directories(container());
  fs::create_directory_symlink(elsewhere, transcriptions());
  const std::string id = enqueue(privateTool(), testing::librivoxClip("0880"));
  const CLITaskSnapshot record = waitForEnd(id);
  EXPECT_EQ(record.status, CLIAsyncTaskStatus::failed);
  EXPECT_EQ(record.errorCode, "CONTAINER_REFUSED") << workerLog();
  EXPECT_NE(record.errorDetail.value_or("").find("CLITranscriptions"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(WorkerEndToEnd, ASecondWorkerLeavesAtOnceAndTheFirstCarriesOn) {
  RunOptions o = options();
  o.set["BRAMBLE_WORKER_IDLE_SECONDS"] = "30";
  ChildProcess first({privateWorker(), "--worker"}, o);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (workerLog().find("watching") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_NE(workerLog().find("watching"), std::string::npos) << workerLog();

  const RunResult second = bramble::testing::run({privateWorker(), "--worker"}, o);
  EXPECT_EQ(second.status, 0);
  EXPECT_TRUE(second.out.empty() && second.err.empty()) << second.out << second.err;  // no terminal output
  EXPECT_NE(workerLog().find("another worker is running; exiting"), std::string::npos);
  EXPECT_TRUE(first.running());

  // The running worker takes a task that arrives now; the tool, seeing it
  // run, launches nothing.
  const std::string id = enqueue(privateTool(), testing::librivoxClip("0880"));
  EXPECT_EQ(waitForEnd(id).status, CLIAsyncTaskStatus::succeeded) << workerLog();
  const std::string log = workerLog();
  EXPECT_EQ(log.find("another worker is running"), log.rfind("another worker is running")) << log;
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST_F(WorkerEndToEnd, QueuedTasksRunSideBySideAndEachThreadLoadsTheModelOnce) {
  if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "one core: tasks run one at a time";
  HeldWorkerLock held(container());
  std::vector<std::string> ids;
  for (const char* clip : {"0870", "0890", "0920"}) ids.push_back(enqueue(privateTool(), testing::librivoxClip(clip)));
  waitUntilNoPrivateWorkerRuns();
  held.release();

  RunOptions o = options();
  o.set["BRAMBLE_WORKER_CONCURRENCY"] = "2";
  ChildProcess worker({privateWorker(), "--worker"}, o);
  for (const std::string& id : ids) EXPECT_EQ(waitForEnd(id).status, CLIAsyncTaskStatus::succeeded) << workerLog();
  const std::string log = workerLog();
  // Two tasks were taken before the first one finished...
  const std::size_t firstDone = log.find("succeeded in");
  EXPECT_EQ(occurrences(log.substr(0, firstDone), "claimed task "), 2U) << log;
  // ... and three tasks cost two model loads, one per thread.
  EXPECT_EQ(occurrences(log, "loaded the en-US speech model"), 2U) << log;
}

class WorkerWatchModes : public WorkerEndToEnd, public ::testing::WithParamInterface<const char*> {};

TEST_P(WorkerWatchModes, TasksThatArriveWhileItRunsAreTakenOldestFirst) {
  RunOptions o = options();
  o.set["BRAMBLE_WORKER_IDLE_SECONDS"] = "30";
  o.set["BRAMBLE_WORKER_CONCURRENCY"] = "1";  // one at a time, so the order shows
  if (std::string(GetParam()) == "poll") o.set["BRAMBLE_WORKER_WATCH"] = "poll";
  // Two tasks enqueued within the same second, the later one with the
  // smaller identifier: the files' modification times tell the order.
  const auto createdAt = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const std::string older = queueTask("F0000000-0000-4000-8000-000000000001", testing::librivoxClip("0930"), createdAt);
  const std::string newer = queueTask("0F000000-0000-4000-8000-000000000002", testing::librivoxClip("0880"), createdAt);
  fs::last_write_time(taskFile(older), fs::file_time_type::clock::now() - 2s);
  fs::last_write_time(taskFile(newer), fs::file_time_type::clock::now() - 1s);

  ChildProcess worker({privateWorker(), "--worker"}, o);
  const CLITaskSnapshot first = waitForEnd(older);
  const CLITaskSnapshot second = waitForEnd(newer);
  ASSERT_EQ(first.status, CLIAsyncTaskStatus::succeeded) << workerLog();
  ASSERT_EQ(second.status, CLIAsyncTaskStatus::succeeded) << workerLog();
  const std::string log = workerLog();
  EXPECT_LT(log.find("claimed task " + older), log.find("claimed task " + newer));
  EXPECT_NE(log.find(std::string(GetParam()) == "poll" ? "polling " : "watching "), std::string::npos);

  // And one that arrives while it waits idle.
  const std::string late = enqueue(privateTool(), testing::librivoxClip("0880"), {"--format", "md"});
  EXPECT_EQ(waitForEnd(late).status, CLIAsyncTaskStatus::succeeded) << workerLog();
  EXPECT_TRUE(worker.running());
  // The destructor of `worker` ends it.
}

INSTANTIATE_TEST_SUITE_P(Modes, WorkerWatchModes, ::testing::Values("inotify", "poll"));

TEST_F(WorkerEndToEnd, ARemovedWorkerLockFileDoesNotLetASecondWorkerTakeALiveTask) {
  const std::string first = queueTask("A0000000-0000-4000-8000-000000000001", testing::librivoxClip("0930"),
                                      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
  RunOptions o = options();
  o.set["BRAMBLE_WORKER_CONCURRENCY"] = "1";
  ChildProcess worker({privateWorker(), "--worker"}, o);
  ASSERT_TRUE(logShows("claimed task " + first)) << workerLog();

  // The lock file goes while the task runs, and a second worker starts.
  fs::remove(container() + "/" + std::string(kWorkerLockFileName));
  EXPECT_EQ(runWorkerToTheEnd(privateWorker()), 0);

  const CLITaskSnapshot record = waitForEnd(first);
  EXPECT_EQ(record.status, CLIAsyncTaskStatus::succeeded) << workerLog();
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  EXPECT_EQ(record.workerId, std::string(host) + ":" + std::to_string(worker.pid()));
  ASSERT_TRUE(record.transcriptPath);
  EXPECT_TRUE(fs::exists(*record.transcriptPath));
  const std::string text = workerLog();
  EXPECT_EQ(text.find("marked interrupted"), std::string::npos) << text;
  EXPECT_EQ(occurrences(text, "claimed task " + first), 1U) << text;
  // One of the two held the lock afterwards: the first took it again, or
  // the second started and the first stopped taking tasks.
  const bool secondStarted = occurrences(text, " started: up to ") == 2;
  EXPECT_NE(text.find(secondStarted ? "another worker took the worker lock" : "locked it again"), std::string::npos)
      << text;
}

/// A small file system mounted over a directory for one test; unmounted
/// again (lazily, should a worker still hold a file there) at the end.
class SmallFileSystem {
 public:
  SmallFileSystem(const std::string& where, const std::string& options) : where_(where) {
    fs::create_directories(where);
    mounted_ = ::mount("tmpfs", where.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;
  ~SmallFileSystem() {
    if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  std::string where_;
  bool mounted_ = false;
};

TEST_F(WorkerEndToEnd, AnOutcomeThatTheFullDiskKeptOutIsRecordedOnceThereIsRoom) {
  // The container on a file system of its own that runs out of files.
  SmallFileSystem disk(home.path() + "/Library", "size=16m,nr_inodes=400,mode=0700");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a file system here (needs root)";
  const std::string id = queueTask("B0000000-0000-4000-8000-000000000001", testing::librivoxClip("0930"),
                                   std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
  fs::create_directories(transcriptions());
  RunOptions o = options();
  o.set["BRAMBLE_WORKER_CONCURRENCY"] = "1";
  ChildProcess worker({privateWorker(), "--worker"}, o);
  ASSERT_TRUE(logShows("claimed task " + id)) << workerLog();

  // The disk fills up while the task is recognised.
  const std::string filler = home.path() + "/Library/filler";
  fs::create_directories(filler);
  for (int i = 0;; ++i) {
    const int fd = ::open((filler + "/" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd == -1) break;
    ::close(fd);
  }
  ASSERT_TRUE(logShows("cannot record the outcome yet")) << workerLog();
  // The worker stays, idle limit or not, while the outcome waits.
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(worker.running()) << workerLog();
  EXPECT_EQ(status(id).value_or(CLITaskSnapshot{}).status, CLIAsyncTaskStatus::running);

  fs::remove_all(filler);
  // Ends with the true outcome: the transcript could not be written (or,
  // had it been written before the disk filled, success).
  const CLITaskSnapshot record = waitForEnd(id);
  if (record.status == CLIAsyncTaskStatus::succeeded) {
    ASSERT_TRUE(record.transcriptPath);
    EXPECT_TRUE(fs::exists(*record.transcriptPath));
  } else {
    EXPECT_EQ(record.status, CLIAsyncTaskStatus::failed) << workerLog();
    EXPECT_EQ(record.errorCode, "OUTPUT_WRITE_FAILED") << record.errorDetail.value_or("");
    EXPECT_NE(record.errorDetail.value_or("").find("No space left on device"), std::string::npos)
        << record.errorDetail.value_or("");
    // A task that failed keeps no outputs, whatever it wrote before the disk
    // filled.
    EXPECT_FALSE(record.transcriptPath);
    EXPECT_TRUE(fs::is_empty(transcriptions())) << workerLog();
  }
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (worker.running() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(worker.running()) << "the worker did not leave once the outcome was recorded\n" << workerLog();
}

TEST_F(WorkerEndToEnd, WithoutWorkerModeItPrintsUsage) {
  const RunResult result = bramble::testing::run({privateWorker()}, options());
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.err, "usage: Bramble --worker | Bramble --list-models\n");
  EXPECT_TRUE(result.out.empty());
}

TEST_F(WorkerEndToEnd, TheToolAndTheWorkerReadOneSettingsFileAndABadOneNeverStopsTheWork) {
  // The settings file of the test's XDG_CONFIG_HOME: a good key, an unknown
  // one, and a key that others may read, which turns the remote engine off.
  fs::create_directories(home.path() + "/models");
  fs::create_symlink(BRAMBLE_SPEECH_MODEL_DIR, home.path() + "/models/sphinx");
  const std::string file = configHome() + "/bramble/worker.toml";
  fs::create_directories(configHome() + "/bramble");
  bramble::testing::writeFile(file,
                              "speech_model_dir = \"~/models/sphinx\"\n"
                              "colour = \"blue\"\n"
                              "[[remote]]\n"
                              "url = \"https://speech.example.net\"\n"
                              "api_key = \"sk-not-to-be-seen\"\n");
  fs::permissions(file,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

  const RunResult listed = bramble::testing::run({privateTool(), "--list-models"}, options());
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find("PocketSphinx\ten-us\ten-US\tin " + home.path() + "/models/sphinx\n"), std::string::npos)
      << listed.out;
  for (const std::string& line :
       {"note: settings: " + file + "\n", "warning: " + file + ":2: unknown setting \"colour\"; ignored\n",
        "warning: " + file + ":5: the API key in " + file +
            " is refused: others may read the file (mode 0644; chmod 600 " + file + "); the remote engine is off\n"}) {
    EXPECT_NE(listed.err.find(line), std::string::npos) << line << "\n" << listed.err;
  }
  EXPECT_EQ(listed.err.find("sk-not-to-be-seen"), std::string::npos) << listed.err;

  // The worker the tool starts reads the same file, says so in its log and
  // serves the task.
  const std::string id = enqueue(privateTool(), testing::librivoxClip("0880"));
  const CLITaskSnapshot record = waitForEnd(id);
  EXPECT_EQ(record.status, CLIAsyncTaskStatus::succeeded) << record.errorDetail.value_or("") << workerLog();
  const std::string log = workerLog();
  for (const std::string& line : {"settings: " + file + "\n", "settings: " + file + ":2: unknown setting \"colour\"",
                                  "settings: " + file + ":5: the API key in " + file + " is refused"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  EXPECT_EQ(log.find("sk-not-to-be-seen"), std::string::npos) << log;
}

#if BRAMBLE_WITH_WHISPER

/// The Whisper models directory of the test's HOME, where the worker looks
/// by default.
class WhisperEndToEnd : public WorkerEndToEnd {
 protected:
  std::string models() const { return home.path() + "/.local/share/bramble/models"; }
  void install(const std::string& generated, const std::string& as) {
    fs::create_directories(models());
    fs::create_symlink(testing::generatedWhisperModel(generated), models() + "/" + as);
  }
  std::string recording(const std::string& name, const std::vector<std::int16_t>& samples) {
    const std::string path = home.path() + "/audio/" + name + ".wav";
    bramble::testing::writeFile(path, testing::wavOf(samples));
    return path;
  }
};

TEST_F(WhisperEndToEnd, AnInstalledModelMakesTheTranscriptAndItsHeaderNamesIt) {
  install("generated-mini.en.bin", "ggml-mini.en.bin");
  const std::string id = enqueue(privateTool(), testing::librivoxClip("0880"), {"--format", "md"});
  const CLITaskSnapshot record = waitForEnd(id);
  ASSERT_EQ(record.status, CLIAsyncTaskStatus::succeeded) << record.errorDetail.value_or("") << workerLog();
  const std::string markdown = bramble::testing::readFile(*record.transcriptPath);
  EXPECT_NE(markdown.find("- **Engine:** Whisper (ggml-mini.en.bin)\n"), std::string::npos) << markdown;
  EXPECT_NE(markdown.find("## Segments\n\n**[00:00."), std::string::npos) << markdown;

  const RunResult list = bramble::testing::run({privateWorker(), "--list-models"}, options());
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_TRUE(list.out.starts_with("Whisper\tggml-mini.en.bin\ten\tcustom, English only, " + models())) << list.out;
  EXPECT_TRUE(list.out.ends_with("\nlanguages: en en-US\n")) << list.out;
}

TEST_F(WhisperEndToEnd, TheToolListsWhatTheWorkerOfItsBundleSees) {
  // The tool finds the bundle that encloses it and asks its worker program;
  // the user's models are those of the tool's HOME.
  install("generated-tiny.bin", "ggml-tiny.bin");
  install("generated-mini.en.bin", "ggml-mini.en.bin");
  const RunResult listed = bramble::testing::run({privateTool(), "--list-models"}, options());
  ASSERT_EQ(listed.status, 0) << listed.err;
  const RunResult own = bramble::testing::run({privateWorker(), "--list-models"}, options());
  EXPECT_EQ(listed.out, own.out);
  EXPECT_TRUE(listed.out.starts_with("Whisper\tggml-tiny.bin\ten zh de ")) << listed.out;
  EXPECT_NE(listed.out.find("\nWhisper\tggml-mini.en.bin\ten\t"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("\nlanguages: "), std::string::npos) << listed.out;
}

TEST_F(WhisperEndToEnd, SilenceAndNoiseSayNoSpeechThoughTheModelWritesTextForAnything) {
  install("generated-mini.en.bin", "ggml-mini.en.bin");
  std::vector<std::int16_t> noise(8 * 16000);
  std::uint32_t state = 1;
  for (std::int16_t& sample : noise) {
    state = state * 1664525U + 1013904223U;
    sample = static_cast<std::int16_t>(static_cast<int>(state >> 16) % 12000 - 6000);
  }
  for (const auto& samples : {std::vector<std::int16_t>(8 * 16000, 0), noise}) {
    const std::string id = enqueue(privateTool(), recording(samples[0] == 0 ? "silence" : "noise", samples));
    const CLITaskSnapshot record = waitForEnd(id);
    ASSERT_EQ(record.status, CLIAsyncTaskStatus::succeeded) << record.errorDetail.value_or("") << workerLog();
    EXPECT_EQ(bramble::testing::readFile(*record.transcriptPath), "No speech was recognised.\n");
  }
}

TEST_F(WhisperEndToEnd, ADamagedModelIsNeverChosenAndTheWorkerRunsTheNext) {
  // The damaged one serves French; a whole one of the same size, English.
  fs::create_directories(models());
  bramble::testing::writeFile(models() + "/ggml-tiny.bin", testing::cutShort("generated-tiny.bin"));
  install("generated-tiny.en.bin", "ggml-tiny.en.bin");
  HeldWorkerLock held(container());
  const std::string french = enqueue(privateTool(), testing::librivoxClip("0880"), {"--language", "fr"});
  const std::string english = enqueue(privateTool(), testing::librivoxClip("0880"), {"--language", "en-US"});
  waitUntilNoPrivateWorkerRuns();
  held.release();
  ChildProcess worker({privateWorker(), "--worker"}, options());

  // Nothing else serves French: the task says so, naming the file left out.
  const CLITaskSnapshot failed = waitForEnd(french);
  EXPECT_EQ(failed.status, CLIAsyncTaskStatus::failed);
  EXPECT_EQ(failed.errorCode, "UNSUPPORTED_LANGUAGE");
  EXPECT_NE(failed.errorDetail.value_or("").find("Left out: Whisper ggml-tiny.bin ("), std::string::npos)
      << failed.errorDetail.value_or("");
  EXPECT_NE(workerLog().find("the Whisper model file " + models() + "/ggml-tiny.bin is left out: it ends early"),
            std::string::npos)
      << workerLog();
  const CLITaskSnapshot done = waitForEnd(english);
  EXPECT_EQ(done.status, CLIAsyncTaskStatus::succeeded) << done.errorDetail.value_or("") << workerLog();
  EXPECT_EQ(done.workerId, failed.workerId);
}

#endif

}  // namespace
}  // namespace bramble::app
