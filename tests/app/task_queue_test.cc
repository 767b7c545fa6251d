#include "app/queue/task_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>

#include "app/queue/leftovers.h"
#include "app/queue/outcome_queue.h"
#include "app/queue/task_runner.h"
#include "base/file_path.h"
#include "model/task_json.h"
#include "store/task_change.h"
#include "support/fake_platform.h"

namespace bramble::app {
namespace {

using bramble::testing::FakePlatformServices;

constexpr const char* kTasks = "/home/user/Library/Group Containers/group.com.bramble.shared/CLITasks";
const std::string kIndexPath = std::string(FakePlatformServices::kContainer) + "/bramble-worker.index";
const Instant kEpoch = Instant(std::chrono::seconds(1'700'000'000));

/// The fake platform (which fails a test that touches a task file without
/// the store lock), counting reads and how many files each hold of the lock
/// read.
class ReadCountingPlatform : public FakePlatformServices {
 public:
  Result<std::string> readFile(const std::string& path, std::size_t limit) override {
    ++reads;
    readsInThisHold = readsInThisHold + 1;
    mostReadsInOneHold = std::max(mostReadsInOneHold, readsInThisHold);
    return FakePlatformServices::readFile(path, limit);
  }
  LockResult lockFile(const std::string& path, LockWait wait, LockFileLink link) override {
    readsInThisHold = 0;
    return FakePlatformServices::lockFile(path, wait, link);
  }
  int reads = 0;
  int readsInThisHold = 0;
  int mostReadsInOneHold = 0;
};

class TaskQueueTest : public ::testing::Test {
 protected:
  TaskQueueTest()
      : queue(platform, "host:42", kTasks, [this](const std::string& worker) { return liveWorkers.contains(worker); }) {
    platform.addDirectory(kTasks);
    platform.wallClock = kEpoch + std::chrono::hours(1);
  }

  /// Stores a task created `age` seconds after the epoch, as the tool would.
  CLITaskSnapshot store(const std::string& id, int age, CLIAsyncTaskStatus status = CLIAsyncTaskStatus::queued,
                        const std::string& fileName = "", const std::string& worker = "old-host:7") {
    CLITaskSnapshot record;
    record.id = *Uuid::parse(id);
    record.audioPath = "/audio/" + id + ".wav";
    record.language = "en";
    record.outputFormat = "txt";
    record.status = status;
    record.createdAt = kEpoch + std::chrono::seconds(age);
    record.updatedAt = record.createdAt;
    if (status != CLIAsyncTaskStatus::queued) record.workerId = worker;
    platform.addFile(path(fileName.empty() ? id + ".json" : fileName), *makeTaskFileEncoder().encode(record));
    return record;
  }

  static std::string path(const std::string& name) { return std::string(kTasks) + "/" + name; }
  /// The progress file of task `id`, or the file `id` names when it is a
  /// temporary's name.
  static std::string progressPath(const std::string& id) {
    return std::string(FakePlatformServices::kContainer) + "/CLIProgress/" + id +
           (id.starts_with(".") ? "" : ".progress");
  }
  static std::string outputPath(const std::string& name) {
    return std::string(FakePlatformServices::kContainer) + "/CLITranscriptions/" + name;
  }

  CLITaskSnapshot storedRecord(const std::string& id) {
    return *decodeTaskRecord(platform.files.at(path(id + ".json")));
  }

  std::string claimedId() {
    EXPECT_TRUE(queue.rescan());
    auto claimed = queue.claimNext();
    EXPECT_TRUE(claimed);
    if (!claimed || !*claimed) return "none";
    return (*claimed)->record.id.toString();
  }

  ReadCountingPlatform platform;
  std::set<std::string> liveWorkers;
  TaskQueue queue;
  OutcomeQueue outcomes{platform};
};

constexpr const char* kA = "AAAAAAAA-0000-4000-8000-000000000001";
constexpr const char* kB = "BBBBBBBB-0000-4000-8000-000000000002";
constexpr const char* kC = "CCCCCCCC-0000-4000-8000-000000000003";
constexpr const char* kD = "DDDDDDDD-0000-4000-8000-000000000004";
constexpr const char* kE = "EEEEEEEE-0000-4000-8000-000000000005";

TEST(TaskFileNames, OnlyAUuidWithJsonIsATaskAndOnlyItsTemporaryIsATemporary) {
  struct Case {
    const char* name;
    bool task;
    bool temporary;
  };
  const Case cases[] = {
      {"AAAAAAAA-0000-4000-8000-000000000001.json", true, false},
      {"aaaaaaaa-0000-4000-8000-00000000000f.json", true, false},  // either letter case, as the reader accepts
      {".AAAAAAAA-0000-4000-8000-000000000001.json.tmp-x1Y2z3W4", false, true},  // an atomic write's temporary
      {".AAAAAAAA-0000-4000-8000-000000000001.json.tmp-x1", false, false},       // not the writer's suffix
      {".AAAAAAAA-0000-4000-8000-000000000001.json.tmp-x1Y2z3W.", false, false},
      {".notes.json.tmp-x1Y2z3W4", false, false},  // someone else's temporary
      {"AAAAAAAA-0000-4000-8000-000000000001.json.tmp-x1Y2z3W4", false, false},
      {"AAAAAAAA-0000-4000-8000-000000000001.json.bak", false, false},
      {"AAAAAAAA-0000-4000-8000-000000000001.JSON", false, false},
      {"AAAAAAAA-0000-4000-8000-00000000001.json", false, false},
      {"AAAAAAAA00000-4000-8000-000000000001.json", false, false},
      {"GAAAAAAA-0000-4000-8000-000000000001.json", false, false},
      {"notes.json", false, false},
      {".json", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isTaskFileName(c.name), c.task) << c.name;
    EXPECT_EQ(isTaskFileTemporary(c.name), c.temporary) << c.name;
  }
}

TEST_F(TaskQueueTest, ClaimsInEnqueueOrderCreationSecondThenFileTimeThenId) {
  store(kA, 30);
  store(kE, 10);  // the same second as B, but its file was written first
  store(kB, 10);
  store(kD, 20);
  store(kC, 20);
  // C and D were written in the same instant: the identifier settles it.
  platform.stamps[path(std::string(kC) + ".json")].modifiedNs =
      platform.stamps[path(std::string(kD) + ".json")].modifiedNs;
  store("CCCCCCCC-0000-4000-8000-0000000000C1", 1, CLIAsyncTaskStatus::running);
  store("DDDDDDDD-0000-4000-8000-0000000000D1", 0, CLIAsyncTaskStatus::succeeded);
  EXPECT_EQ(claimedId(), kE);
  EXPECT_EQ(claimedId(), kB);
  EXPECT_EQ(claimedId(), kC);
  EXPECT_EQ(claimedId(), kD);
  EXPECT_EQ(claimedId(), kA);
  EXPECT_EQ(claimedId(), "none");
  EXPECT_FALSE(platform.lockHeld());
  EXPECT_TRUE(platform.openDescriptors.empty());
}

TEST_F(TaskQueueTest, AClaimMarksTheTaskRunningAndKeepsTheRestAndTheFileTime) {
  const CLITaskSnapshot queued = store(kA, 5);
  const std::int64_t enqueued = platform.stamps[path(std::string(kA) + ".json")].modifiedNs;
  ASSERT_TRUE(queue.rescan());
  auto claimed = queue.claimNext();
  ASSERT_TRUE(claimed && *claimed);
  EXPECT_EQ((*claimed)->path, path(std::string(kA) + ".json"));

  CLITaskSnapshot expected = queued;
  expected.status = CLIAsyncTaskStatus::running;
  expected.workerId = "host:42";
  expected.startedAt = platform.wallClock;
  expected.updatedAt = platform.wallClock;
  EXPECT_EQ((*claimed)->record, expected);
  EXPECT_EQ(storedRecord(kA), expected);
  // The moment of the enqueue stays on the file, so the order survives.
  EXPECT_EQ(platform.stamps[path(std::string(kA) + ".json")].modifiedNs, enqueued);
}

TEST_F(TaskQueueTest, AClaimReadsTheTaskAgainAndPassesOverOneThatChangedMeanwhile) {
  store(kA, 1);
  store(kB, 2);
  ASSERT_TRUE(queue.rescan());
  // Cancelled after the worker last looked.
  CLITaskSnapshot cancelled = storedRecord(kA);
  cancelled.status = CLIAsyncTaskStatus::cancelled;
  platform.files[path(std::string(kA) + ".json")] = *makeTaskFileEncoder().encode(cancelled);
  auto claimed = queue.claimNext();
  ASSERT_TRUE(claimed && *claimed);
  EXPECT_EQ((*claimed)->record.id.toString(), kB);
  EXPECT_EQ(storedRecord(kA).status, CLIAsyncTaskStatus::cancelled);
}

TEST_F(TaskQueueTest, StrayAndUnreadableFilesAreLeftAlone) {
  store(kA, 50);
  store(kB, 1, CLIAsyncTaskStatus::queued, std::string(".") + kB + ".json.tmp-12345678");
  store(kC, 2, CLIAsyncTaskStatus::queued, "queued.json");
  store(kD, 3, CLIAsyncTaskStatus::queued, std::string(kD) + ".json.bak");
  platform.addFile(path(std::string(kE) + ".json"), "{not json");
  const auto before = platform.files;

  ASSERT_TRUE(queue.rescan());
  EXPECT_EQ(queue.takeUnreadable(), std::vector<std::string>{std::string(kE) + ".json"});
  auto claimed = queue.claimNext();
  ASSERT_TRUE(claimed && *claimed);
  EXPECT_EQ((*claimed)->record.id.toString(), kA);
  for (const auto& [file, bytes] : before) {
    if (file != path(std::string(kA) + ".json")) {
      EXPECT_EQ(platform.files.at(file), bytes) << file;
    }
  }
  // Not read again, nor reported again, until it changes.
  ASSERT_TRUE(queue.rescan());
  EXPECT_EQ(queue.takeUnreadable(), std::vector<std::string>{});
}

TEST_F(TaskQueueTest, ARecordCopiedUnderAnotherTasksNameIsNeverClaimedNorWritten) {
  store(kA, 1);
  // kB's file holds kA's record: working on it would write kB's outputs.
  platform.addFile(path(std::string(kB) + ".json"), platform.files.at(path(std::string(kA) + ".json")));
  const std::string copied = platform.files.at(path(std::string(kB) + ".json"));
  ASSERT_TRUE(queue.rescan());
  EXPECT_EQ(queue.takeUnreadable(), std::vector<std::string>{std::string(kB) + ".json"});
  auto first = queue.claimNext();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->path, path(std::string(kA) + ".json"));
  auto second = queue.claimNext();
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  // Nor does a change of kB land in a file that holds another record.
  auto changed = changeTask(platform, path(std::string(kB) + ".json"),
                            [](const CLITaskSnapshot& record, Instant now) { return cancelTask(record, now); });
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->kind, TaskChangeResult::Kind::undecodable);
  EXPECT_EQ(platform.files.at(path(std::string(kB) + ".json")), copied);
}

TEST_F(TaskQueueTest, ALowerCaseFileNameIsStillATask) {
  store(kA, 1, CLIAsyncTaskStatus::queued, "aaaaaaaa-0000-4000-8000-000000000001.json");
  ASSERT_TRUE(queue.rescan());
  auto claimed = queue.claimNext();
  ASSERT_TRUE(claimed && *claimed);
  // Rewritten where it was found, not under a second name.
  EXPECT_EQ((*claimed)->path, path("aaaaaaaa-0000-4000-8000-000000000001.json"));
  EXPECT_FALSE(platform.files.contains(path(std::string(kA) + ".json")));
}

TEST_F(TaskQueueTest, AFailedClaimWriteIsReportedAndReleasesTheLock) {
  store(kA, 1);
  platform.writeFailures[path(std::string(kA) + ".json")] = bramble::testing::fakeError(ENOSPC, "write");
  ASSERT_TRUE(queue.rescan());
  auto claimed = queue.claimNext();
  ASSERT_FALSE(claimed);
  EXPECT_EQ(claimed.error().code, ENOSPC);
  EXPECT_FALSE(platform.lockHeld());
  EXPECT_EQ(storedRecord(kA).status, CLIAsyncTaskStatus::queued);
}

TEST_F(TaskQueueTest, FinishedTasksAreReadOnceAndTheLockIsHeldForAFewFilesAtATime) {
  // A store that has seen a few thousand tasks.
  for (int i = 0; i < 3000; ++i) {
    char id[40];
    std::snprintf(id, sizeof id, "%08X-0000-4000-8000-000000000000", i);
    store(id, i, i % 3 == 0 ? CLIAsyncTaskStatus::failed : CLIAsyncTaskStatus::succeeded);
  }
  store(kA, 5000);
  ASSERT_TRUE(queue.rescan());
  EXPECT_EQ(platform.reads, 3001);
  EXPECT_LE(platform.mostReadsInOneHold, 64);
  EXPECT_TRUE(queue.anyQueued());

  // Nothing changed: nothing is read.
  platform.reads = 0;
  ASSERT_TRUE(queue.rescan());
  EXPECT_EQ(platform.reads, 0);

  // The claim reads its one task again; later looks read only what changed.
  EXPECT_EQ(claimedId(), kA);
  platform.reads = 0;
  store(kB, 6000);
  ASSERT_TRUE(queue.rescan());
  EXPECT_EQ(platform.reads, 1);
  platform.reads = 0;
  ASSERT_TRUE(queue.refresh({std::string(kB) + ".json", "bramble-notes.txt"}));
  EXPECT_EQ(platform.reads, 1);  // named by a watch: read whatever its identity says
}

TEST_F(TaskQueueTest, TheIndexSparesTheNextWorkerReadingFinishedTasksAgain) {
  const std::string index = std::string(FakePlatformServices::kContainer) + "/bramble-worker.index";
  for (int i = 0; i < 200; ++i) {
    char id[40];
    std::snprintf(id, sizeof id, "%08X-0000-4000-8000-000000000000", i);
    store(id, i, i % 2 == 0 ? CLIAsyncTaskStatus::cancelled : CLIAsyncTaskStatus::succeeded);
  }
  store(kA, 500);
  store(kB, 501, CLIAsyncTaskStatus::running);
  ASSERT_TRUE(queue.rescan());
  ASSERT_TRUE(queue.saveIndex(index));

  // Meanwhile one finished task was rewritten: it is read again.
  const std::string rewritten = path("00000007-0000-4000-8000-000000000000.json");
  CLITaskSnapshot record = *decodeTaskRecord(platform.files.at(rewritten));
  record.status = CLIAsyncTaskStatus::queued;
  platform.addFile(rewritten, *makeTaskFileEncoder().encode(record));

  TaskQueue next(platform, "host:43", kTasks, [](const std::string&) { return false; });
  next.loadIndex(index);
  platform.reads = 0;
  ASSERT_TRUE(next.rescan());
  EXPECT_EQ(platform.reads, 3);  // the queued, the running, the rewritten one
  auto claimed = next.claimNext();
  ASSERT_TRUE(claimed && *claimed);
  EXPECT_EQ((*claimed)->record.id.toString(), "00000007-0000-4000-8000-000000000000");

  // A damaged index is no index.
  platform.files[index] = "bramble-worker-index 1\nnot a line at all";
  TaskQueue third(platform, "host:44", kTasks, [](const std::string&) { return false; });
  third.loadIndex(index);
  platform.reads = 0;
  ASSERT_TRUE(third.rescan());
  EXPECT_EQ(platform.reads, 202);
}

TEST_F(TaskQueueTest, TheFirstLookReadsOnlyFilesThatMayHoldAQueuedTask) {
  // Finished tasks were rewritten long after they were enqueued, and every
  // rewrite kept the enqueue time as the modification time.
  const auto rewrittenLater = [this](const std::string& id) {
    auto& stamp = platform.stamps.at(path(id + ".json"));
    stamp.changedNs = stamp.modifiedNs + 3'600'000'000'000;
  };
  for (int i = 0; i < 50; ++i) {
    char id[40];
    std::snprintf(id, sizeof id, "%08X-0000-4000-8000-000000000000", i);
    store(id, i, CLIAsyncTaskStatus::succeeded);
    rewrittenLater(id);
  }
  store(kA, 100);  // as the tool wrote it
  store(kB, 10, CLIAsyncTaskStatus::running, "", "gone-host:1");
  rewrittenLater(kB);

  platform.reads = 0;
  ASSERT_TRUE(queue.rescanQueuedFirst());
  EXPECT_EQ(platform.reads, 1);
  auto claimed = queue.claimNext();
  ASSERT_TRUE(claimed && *claimed);
  EXPECT_EQ((*claimed)->record.id.toString(), kA);

  // The next full look reads the rest, once.
  platform.reads = 0;
  ASSERT_TRUE(queue.rescan());
  EXPECT_EQ(platform.reads, 51);  // the 50 and the running one
  platform.reads = 0;
  ASSERT_TRUE(queue.rescan());
  EXPECT_EQ(platform.reads, 0);
}

TEST_F(TaskQueueTest, AnIndexLargerThanATaskFileIsStillUsed) {
  // Enough finished tasks to make an index larger than any task file may be
  // (some 12 000 on a real disk, whose inode and time numbers are longer).
  const std::string index = std::string(FakePlatformServices::kContainer) + "/bramble-worker.index";
  for (int i = 0; i < 16'000; ++i) {
    char id[40];
    std::snprintf(id, sizeof id, "%08X-0000-4000-8000-000000000000", i);
    store(id, i, CLIAsyncTaskStatus::succeeded);
  }
  store(kA, 30'000);
  ASSERT_TRUE(queue.rescan());
  ASSERT_TRUE(queue.saveIndex(index));
  ASSERT_GT(platform.files.at(index).size(), kTaskFileSizeLimit);

  TaskQueue next(platform, "host:43", kTasks, [](const std::string&) { return false; });
  next.loadIndex(index);
  platform.reads = 0;
  ASSERT_TRUE(next.rescan());
  EXPECT_EQ(platform.reads, 1);  // only the queued one
}

TEST_F(TaskQueueTest, ARemovedTaskIsForgotten) {
  store(kA, 1);
  ASSERT_TRUE(queue.rescan());
  platform.files.erase(path(std::string(kA) + ".json"));
  ASSERT_TRUE(queue.refresh({std::string(kA) + ".json"}));
  EXPECT_FALSE(queue.anyQueued());
  store(kB, 1);
  ASSERT_TRUE(queue.rescan());
  platform.files.erase(path(std::string(kB) + ".json"));
  ASSERT_TRUE(queue.rescan());
  EXPECT_FALSE(queue.anyQueued());
}

TEST_F(TaskQueueTest, OnlyTasksOfWorkersThatAreGoneAreMarkedInterrupted) {
  store(kA, 1, CLIAsyncTaskStatus::running);                      // old-host:7, gone
  store(kB, 2, CLIAsyncTaskStatus::summarizing);                  // the same
  store(kC, 3, CLIAsyncTaskStatus::running, "", "this-host:99");  // alive
  store(kD, 4, CLIAsyncTaskStatus::running, "", "host:42");       // an earlier process with our id
  store(kE, 5, CLIAsyncTaskStatus::succeeded);
  for (const char* id : {kA, kC}) platform.addFile(progressPath(id), "1.000 2.000\n");
  liveWorkers.insert("this-host:99");
  ASSERT_TRUE(queue.rescan());
  auto marked = queue.failInterruptedTasks();
  ASSERT_TRUE(marked);
  EXPECT_EQ(*marked, (std::vector<std::string>{kA, kB, kD}));
  // The dead worker's report of its work goes with it; the live one's stays.
  EXPECT_FALSE(platform.files.contains(progressPath(kA)));
  EXPECT_TRUE(platform.files.contains(progressPath(kC)));
  for (const char* id : {kA, kB}) {
    const CLITaskSnapshot record = storedRecord(id);
    EXPECT_EQ(record.status, CLIAsyncTaskStatus::failed);
    EXPECT_EQ(record.errorCode, "WORKER_INTERRUPTED");
    ASSERT_TRUE(record.errorDetail);
    EXPECT_NE(record.errorDetail->find("old-host:7"), std::string::npos);
    EXPECT_EQ(record.finishedAt, platform.wallClock);
    EXPECT_EQ(record.updatedAt, platform.wallClock);
  }
  EXPECT_EQ(storedRecord(kC).status, CLIAsyncTaskStatus::running);
  EXPECT_EQ(storedRecord(kE).status, CLIAsyncTaskStatus::succeeded);

  // Once its worker is gone, the live one's task is marked too; what this
  // worker claimed itself never is.
  store("AAAAAAAA-0000-4000-8000-0000000000A1", 6);
  EXPECT_EQ(claimedId(), "AAAAAAAA-0000-4000-8000-0000000000A1");
  liveWorkers.clear();
  marked = queue.failInterruptedTasks();
  ASSERT_TRUE(marked);
  EXPECT_EQ(*marked, std::vector<std::string>{kC});
  EXPECT_EQ(storedRecord("AAAAAAAA-0000-4000-8000-0000000000A1").status, CLIAsyncTaskStatus::running);
}

TEST_F(TaskQueueTest, AnInterruptedTaskKeepsNoOutputsNorProgress) {
  // Its worker died after writing the transcript and moving to summarizing.
  CLITaskSnapshot summarizing = store(kA, 1, CLIAsyncTaskStatus::summarizing);
  summarizing.transcriptPath = outputPath(std::string(kA) + ".txt");
  platform.files[path(std::string(kA) + ".json")] = *makeTaskFileEncoder().encode(summarizing);
  for (const std::string& name : {std::string(kA) + ".txt", std::string(kA) + "-summary.txt"}) {
    platform.addFile(outputPath(name), "words");
  }
  platform.addFile(progressPath(kA), "12.0 30.0\n");
  ASSERT_TRUE(queue.rescan());
  auto marked = queue.failInterruptedTasks();
  ASSERT_TRUE(marked);
  EXPECT_EQ(*marked, std::vector<std::string>{kA});
  const CLITaskSnapshot interrupted = storedRecord(kA);
  EXPECT_EQ(interrupted.errorCode, "WORKER_INTERRUPTED");
  EXPECT_FALSE(interrupted.transcriptPath);
  EXPECT_FALSE(interrupted.summaryPath);
  EXPECT_FALSE(platform.files.contains(outputPath(std::string(kA) + ".txt")));
  EXPECT_FALSE(platform.files.contains(outputPath(std::string(kA) + "-summary.txt")));
  EXPECT_FALSE(platform.files.contains(progressPath(kA)));
}

TEST_F(TaskQueueTest, TheSweepRemovesWhatTasksThatEndedWithoutSuccessLeftBehind) {
  const std::string kF = "FFFFFFFF-0000-4000-8000-000000000006";
  const std::string kG = "99999999-0000-4000-8000-000000000007";
  store(kA, 1, CLIAsyncTaskStatus::succeeded);
  store(kB, 2, CLIAsyncTaskStatus::failed);
  store(kC, 3, CLIAsyncTaskStatus::cancelled);
  store(kD, 4, CLIAsyncTaskStatus::running, "", "this-host:99");
  // kE has no task file: removed, or never there.
  platform.addFile(path(kF + ".json"), "{");
  store(kG, 5);
  liveWorkers.insert("this-host:99");
  const std::string a = kA;
  const std::string d = kD;
  const struct {
    std::string file;
    bool kept;
  } cases[] = {
      // A task that succeeded keeps every output, the ones its record names
      // and the segments file beside them...
      {outputPath(a + ".txt"), true},
      {outputPath(a + "-summary.txt"), true},
      {outputPath(a + ".segments.json"), true},
      // ...but not the temporary of a write that never finished, nor a report
      // of its work.
      {outputPath("." + a + ".txt.tmp-abcdefgh"), false},
      {progressPath(kA), false},
      // Failed, cancelled and queued tasks keep none.
      {outputPath(std::string(kB) + ".md"), false},
      {outputPath(std::string(kC) + "-summary.docx"), false},
      {outputPath(kG + ".txt"), false},
      // A task being worked on keeps everything, temporaries included.
      {outputPath(d + ".txt"), true},
      {outputPath("." + d + "-summary.txt.tmp-12345678"), true},
      {progressPath(kD), true},
      {progressPath("." + d + ".progress.tmp-12345678"), true},
      // The outputs and report of a task that is gone.
      {outputPath(std::string(kE) + ".docx"), false},
      {progressPath(kE), false},
      // A task whose file cannot be read: nobody can tell, so nothing goes.
      {outputPath(kF + ".txt"), true},
      // What an interrupted save of the index left.
      {std::string(FakePlatformServices::kContainer) + "/.bramble-worker.index.tmp-a1b2c3d4", false},
      {kIndexPath, true},
      // Names the worker never gives an output.
      {outputPath("notes.txt"), true},
      {outputPath(std::string(kB) + ".pdf"), true},
      {outputPath(std::string(kB) + ".txt.bak"), true},
  };
  for (const auto& c : cases) platform.addFile(c.file, "content");
  ASSERT_TRUE(queue.rescan());
  auto removed = sweepLeftovers(platform, queue, kIndexPath);
  ASSERT_TRUE(removed) << removed.error().description;
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    EXPECT_EQ(platform.files.contains(c.file), c.kept) << c.file;
    if (!c.kept) expected.push_back(path::lastComponent(c.file));
  }
  std::ranges::sort(expected);
  EXPECT_EQ(*removed, expected);
}

TEST_F(TaskQueueTest, ATaskIsNotMarkedInterruptedWhenItChangedSinceItWasRead) {
  store(kA, 1, CLIAsyncTaskStatus::running);
  ASSERT_TRUE(queue.rescan());
  // Its worker finished it after all.
  CLITaskSnapshot done = storedRecord(kA);
  done.status = CLIAsyncTaskStatus::succeeded;
  platform.files[path(std::string(kA) + ".json")] = *makeTaskFileEncoder().encode(done);
  auto marked = queue.failInterruptedTasks();
  ASSERT_TRUE(marked);
  EXPECT_TRUE(marked->empty());
  EXPECT_EQ(storedRecord(kA).status, CLIAsyncTaskStatus::succeeded);
}

TEST_F(TaskQueueTest, TemporariesOfInterruptedWritesGoAtOnceUnderTheLock) {
  // A killed enqueue leaves its temporary; the next start removes it at
  // once, however young: every task file is written under the store lock.
  const std::string young = std::string(".") + kA + ".json.tmp-Ab3dE5gH";
  const std::string old = std::string(".") + kB + ".json.tmp-Zz9yX8w7";
  const std::string renamed = std::string(".") + kC + ".json.tmp-Qq1wE2rT";
  const std::string foreign = ".notes.txt.tmp-Ab3dE5gH";
  for (const std::string& name : {young, old, renamed, foreign}) platform.addFile(path(name), "{");
  platform.stamps[path(old)].changedNs = 0;
  store(kC, 1);

  ASSERT_TRUE(queue.rescan());
  // A write that was on its way at the look has put its file in place since.
  platform.files.erase(path(renamed));
  auto removed = queue.removeStaleTemporaries();
  ASSERT_TRUE(removed);
  std::vector<std::string> names = *removed;
  std::ranges::sort(names);
  std::vector<std::string> expected{young, old};
  std::ranges::sort(expected);
  EXPECT_EQ(names, expected);
  EXPECT_FALSE(platform.files.contains(path(young)));
  EXPECT_FALSE(platform.files.contains(path(old)));
  EXPECT_TRUE(platform.files.contains(path(foreign)));
  EXPECT_TRUE(platform.files.contains(path(std::string(kC) + ".json")));
  EXPECT_FALSE(platform.lockHeld());
}

/// A finished task's outcome as the runner hands it over, with what the
/// queue told about it.
struct OutcomeProbe {
  std::vector<std::string> told;
  FinalOutcome succeeded(const std::string& path, const std::string& transcript) {
    return FinalOutcome{path,
                        [transcript](const CLITaskSnapshot& current, Instant now) {
                          return succeedTask(current, "host:42", transcript, std::nullopt, now);
                        },
                        [this](OutcomeDelivery delivery, const std::string& error) {
                          told.push_back(delivery == OutcomeDelivery::recorded   ? "recorded"
                                         : delivery == OutcomeDelivery::declined ? "declined"
                                                                                 : "deferred: " + error);
                        }};
  }
};

TEST_F(TaskQueueTest, AnOutcomeThatCannotBeWrittenIsKeptAndRecordedOnceTheDiskHasRoom) {
  store(kA, 1);
  ASSERT_EQ(claimedId(), kA);
  const std::string file = path(std::string(kA) + ".json");
  const Error full = bramble::testing::fakeError(ENOSPC, "write");
  platform.writeFailures[file] = full;

  OutcomeProbe probe;
  EXPECT_EQ(outcomes.record(probe.succeeded(file, "/out/a.txt")), OutcomeDelivery::deferred);
  EXPECT_EQ(outcomes.pending(), 1U);
  ASSERT_TRUE(outcomes.nextRetry());
  EXPECT_GT(*outcomes.nextRetry(), platform.monotonicNow());
  outcomes.retry(/*all=*/true);  // still full: kept, and not said twice
  EXPECT_EQ(outcomes.pending(), 1U);
  EXPECT_EQ(storedRecord(kA).status, CLIAsyncTaskStatus::running);

  platform.writeFailures.clear();
  outcomes.retry(/*all=*/true);
  EXPECT_EQ(outcomes.pending(), 0U);
  EXPECT_EQ(probe.told, (std::vector<std::string>{"deferred: " + full.description, "recorded"}));
  const CLITaskSnapshot record = storedRecord(kA);
  EXPECT_EQ(record.status, CLIAsyncTaskStatus::succeeded);
  EXPECT_EQ(record.transcriptPath, "/out/a.txt");
}

TEST_F(TaskQueueTest, AnOutcomeForATaskThatIsNoLongerThisWorkersIsDeclined) {
  store(kA, 1);
  ASSERT_EQ(claimedId(), kA);
  const std::string file = path(std::string(kA) + ".json");
  // Taken over by another worker while the disk was full.
  platform.writeFailures[file] = bramble::testing::fakeError(ENOSPC, "write");
  OutcomeProbe probe;
  EXPECT_EQ(outcomes.record(probe.succeeded(file, "/out/a.txt")), OutcomeDelivery::deferred);
  platform.writeFailures.clear();
  CLITaskSnapshot interrupted = storedRecord(kA);
  interrupted.status = CLIAsyncTaskStatus::failed;
  interrupted.errorCode = "WORKER_INTERRUPTED";
  platform.files[file] = *makeTaskFileEncoder().encode(interrupted);
  outcomes.retry(/*all=*/true);
  EXPECT_EQ(outcomes.pending(), 0U);
  ASSERT_EQ(probe.told.size(), 2U);
  EXPECT_EQ(probe.told[1], "declined");
  EXPECT_EQ(storedRecord(kA).errorCode, "WORKER_INTERRUPTED");
}

}  // namespace
}  // namespace bramble::app
