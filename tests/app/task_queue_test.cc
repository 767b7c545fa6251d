#include "app/task_queue.h"

#include <gtest/gtest.h>

#include "app/task_runner.h"
#include "model/task_json.h"
#include "platform/file_path.h"
#include "support/fake_platform.h"

namespace bramble::app {
namespace {

using bramble::testing::FakePlatformServices;

constexpr const char* kTasks = "/home/user/Library/Group Containers/group.com.bramble.shared/CLITasks";
const Instant kEpoch = Instant(std::chrono::seconds(1'700'000'000));

/// The fake platform, noting every task-file read or write made without the
/// store lock.
class LockCheckingPlatform : public FakePlatformServices {
 public:
  Result<std::string> readFile(const std::string& path) override {
    if (!lockHeld()) unlockedAccess.push_back("read " + path);
    return FakePlatformServices::readFile(path);
  }
  using FakePlatformServices::writeFileAtomically;
  Result<void> writeFileAtomically(const std::string& path, std::string_view bytes,
                                   KeepModificationTime keep) override {
    if (!lockHeld()) unlockedAccess.push_back("write " + path);
    return FakePlatformServices::writeFileAtomically(path, bytes, keep);
  }
  std::vector<std::string> unlockedAccess;
};

/// The fake's files directly inside `directory`.
std::vector<std::string> fakeListing(const FakePlatformServices& platform, const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& [file, bytes] : platform.files) {
    if (path::removeLastComponent(file) == directory) names.push_back(path::lastComponent(file));
  }
  return names;
}

class TaskQueueTest : public ::testing::Test {
 protected:
  TaskQueueTest() : queue(platform, "host:42", [this](const std::string& d) { return fakeListing(platform, d); }) {
    platform.addDirectory(kTasks);
    platform.wallClock = kEpoch + std::chrono::hours(1);
  }

  /// Stores a task created `age` seconds after the epoch, as the tool would.
  CLITaskSnapshot store(const std::string& id, int age, CLIAsyncTaskStatus status = CLIAsyncTaskStatus::queued,
                        const std::string& fileName = "") {
    CLITaskSnapshot record;
    record.id = *Uuid::parse(id);
    record.audioPath = "/audio/" + id + ".wav";
    record.language = "en";
    record.outputFormat = "txt";
    record.status = status;
    record.createdAt = kEpoch + std::chrono::seconds(age);
    record.updatedAt = record.createdAt;
    if (status != CLIAsyncTaskStatus::queued) record.workerId = "old-host:7";
    platform.addFile(path(fileName.empty() ? id + ".json" : fileName), *makeTaskFileEncoder().encode(record));
    return record;
  }

  static std::string path(const std::string& name) { return std::string(kTasks) + "/" + name; }

  CLITaskSnapshot storedRecord(const std::string& id) {
    return *decodeTaskRecord(platform.files.at(path(id + ".json")));
  }

  std::string claimedId() {
    auto claimed = queue.claimNext();
    EXPECT_TRUE(claimed);
    if (!claimed || !*claimed) return "none";
    return (*claimed)->record.id.toString();
  }

  LockCheckingPlatform platform;
  TaskQueue queue;
};

constexpr const char* kA = "AAAAAAAA-0000-4000-8000-000000000001";
constexpr const char* kB = "BBBBBBBB-0000-4000-8000-000000000002";
constexpr const char* kC = "CCCCCCCC-0000-4000-8000-000000000003";
constexpr const char* kD = "DDDDDDDD-0000-4000-8000-000000000004";
constexpr const char* kE = "EEEEEEEE-0000-4000-8000-000000000005";

TEST(TaskFileNames, OnlyAUuidWithJson) {
  const std::pair<const char*, bool> cases[] = {
      {"AAAAAAAA-0000-4000-8000-000000000001.json", true},
      {"aaaaaaaa-0000-4000-8000-00000000000f.json", true},  // either letter case, as the reader accepts
      {".AAAAAAAA-0000-4000-8000-000000000001.json.tmp-x1", false},  // an atomic write's temporary
      {"AAAAAAAA-0000-4000-8000-000000000001.json.bak", false},
      {"AAAAAAAA-0000-4000-8000-000000000001.JSON", false},
      {"AAAAAAAA-0000-4000-8000-00000000001.json", false},
      {"AAAAAAAA00000-4000-8000-000000000001.json", false},
      {"GAAAAAAA-0000-4000-8000-000000000001.json", false},
      {"notes.json", false},
      {".json", false},
  };
  for (const auto& [name, isTask] : cases) EXPECT_EQ(isTaskFileName(name), isTask) << name;
}

TEST_F(TaskQueueTest, ClaimsQueuedTasksOldestFirstThenById) {
  store(kA, 30);
  store(kE, 10);
  store(kB, 10);
  store(kC, 1, CLIAsyncTaskStatus::running);
  store(kD, 0, CLIAsyncTaskStatus::succeeded);
  EXPECT_EQ(claimedId(), kB);
  EXPECT_EQ(claimedId(), kE);
  EXPECT_EQ(claimedId(), kA);
  EXPECT_EQ(claimedId(), "none");
  EXPECT_EQ(platform.unlockedAccess, std::vector<std::string>{});
  EXPECT_FALSE(platform.lockHeld());
  EXPECT_TRUE(platform.openDescriptors.empty());
}

TEST_F(TaskQueueTest, AClaimMarksTheTaskRunningAndKeepsTheRest) {
  const CLITaskSnapshot queued = store(kA, 5);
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
}

TEST_F(TaskQueueTest, StrayAndUnreadableFilesAreLeftAlone) {
  store(kA, 50);
  store(kB, 1, CLIAsyncTaskStatus::queued, std::string(".") + kB + ".json.tmp-123");
  store(kC, 2, CLIAsyncTaskStatus::queued, "queued.json");
  store(kD, 3, CLIAsyncTaskStatus::queued, std::string(kD) + ".json.bak");
  platform.addFile(path(std::string(kE) + ".json"), "{not json");
  const auto before = platform.files;

  std::vector<std::string> unreadable;
  auto claimed = queue.claimNext(&unreadable);
  ASSERT_TRUE(claimed && *claimed);
  EXPECT_EQ((*claimed)->record.id.toString(), kA);
  EXPECT_EQ(unreadable, std::vector<std::string>{std::string(kE) + ".json"});
  for (const auto& [file, bytes] : before) {
    if (file != path(std::string(kA) + ".json")) {
      EXPECT_EQ(platform.files.at(file), bytes) << file;
    }
  }
}

TEST_F(TaskQueueTest, ALowerCaseFileNameIsStillATask) {
  store(kA, 1, CLIAsyncTaskStatus::queued, "aaaaaaaa-0000-4000-8000-000000000001.json");
  auto claimed = queue.claimNext();
  ASSERT_TRUE(claimed && *claimed);
  // Rewritten where it was found, not under a second name.
  EXPECT_EQ((*claimed)->path, path("aaaaaaaa-0000-4000-8000-000000000001.json"));
  EXPECT_FALSE(platform.files.contains(path(std::string(kA) + ".json")));
}

TEST_F(TaskQueueTest, AFailedClaimWriteIsReportedAndReleasesTheLock) {
  store(kA, 1);
  platform.writeFailures[path(std::string(kA) + ".json")] = bramble::testing::fakeError(ENOSPC, "write");
  auto claimed = queue.claimNext();
  ASSERT_FALSE(claimed);
  EXPECT_EQ(claimed.error().code, ENOSPC);
  EXPECT_FALSE(platform.lockHeld());
  EXPECT_EQ(storedRecord(kA).status, CLIAsyncTaskStatus::queued);
}

TEST_F(TaskQueueTest, TasksOfADeadWorkerAreMarkedInterrupted) {
  store(kA, 1, CLIAsyncTaskStatus::running);
  store(kB, 2, CLIAsyncTaskStatus::summarizing);
  store(kC, 3);
  store(kD, 4, CLIAsyncTaskStatus::succeeded);
  auto marked = queue.failInterruptedTasks();
  ASSERT_TRUE(marked);
  EXPECT_EQ(*marked, (std::vector<std::string>{kA, kB}));
  for (const char* id : {kA, kB}) {
    const CLITaskSnapshot record = storedRecord(id);
    EXPECT_EQ(record.status, CLIAsyncTaskStatus::failed);
    EXPECT_EQ(record.errorCode, "WORKER_INTERRUPTED");
    ASSERT_TRUE(record.errorDetail);
    EXPECT_NE(record.errorDetail->find("old-host:7"), std::string::npos);
    EXPECT_EQ(record.finishedAt, platform.wallClock);
    EXPECT_EQ(record.updatedAt, platform.wallClock);
  }
  EXPECT_EQ(storedRecord(kC).status, CLIAsyncTaskStatus::queued);
  EXPECT_EQ(storedRecord(kD).status, CLIAsyncTaskStatus::succeeded);
  EXPECT_EQ(platform.unlockedAccess, std::vector<std::string>{});
}

TEST_F(TaskQueueTest, AnUpdateSeesChangesMadeMeanwhileAndDoesNotOverwriteThem) {
  store(kA, 1);
  auto claimed = queue.claimNext();
  ASSERT_TRUE(claimed && *claimed);
  // Someone else cancels the task while the worker transcribes.
  CLITaskSnapshot cancelled = storedRecord(kA);
  cancelled.status = CLIAsyncTaskStatus::cancelled;
  const std::string cancelledBytes = *makeTaskFileEncoder().encode(cancelled);
  platform.files[(*claimed)->path] = cancelledBytes;

  auto updated = queue.update((*claimed)->path, [](CLITaskSnapshot& current, Instant) {
    if (!ownedBy(current, "host:42")) return false;
    current.status = CLIAsyncTaskStatus::succeeded;
    return true;
  });
  ASSERT_TRUE(updated);
  EXPECT_EQ(*updated, UpdateOutcome::declined);
  EXPECT_EQ(platform.files.at((*claimed)->path), cancelledBytes);
}

TEST_F(TaskQueueTest, AnUpdateStampsTheTimeAndWritesUnderTheLock) {
  store(kA, 1);
  auto claimed = queue.claimNext();
  ASSERT_TRUE(claimed && *claimed);
  platform.wallClock += std::chrono::seconds(30);
  auto updated = queue.update((*claimed)->path, [](CLITaskSnapshot& current, Instant now) {
    current.status = CLIAsyncTaskStatus::succeeded;
    current.finishedAt = now;
    return true;
  });
  ASSERT_TRUE(updated);
  EXPECT_EQ(*updated, UpdateOutcome::written);
  const CLITaskSnapshot record = storedRecord(kA);
  EXPECT_EQ(record.status, CLIAsyncTaskStatus::succeeded);
  EXPECT_EQ(record.finishedAt, platform.wallClock);
  EXPECT_EQ(record.updatedAt, platform.wallClock);
  EXPECT_EQ(record.startedAt, platform.wallClock - std::chrono::seconds(30));
  EXPECT_EQ(platform.unlockedAccess, std::vector<std::string>{});
  EXPECT_FALSE(platform.lockHeld());
}

TEST_F(TaskQueueTest, AnUpdateOfARemovedTaskDoesNotBringItBack) {
  store(kA, 1);
  auto claimed = queue.claimNext();
  ASSERT_TRUE(claimed && *claimed);
  platform.files.erase((*claimed)->path);
  auto updated = queue.update((*claimed)->path, [](CLITaskSnapshot&, Instant) { return true; });
  ASSERT_TRUE(updated);
  EXPECT_EQ(*updated, UpdateOutcome::declined);
  EXPECT_FALSE(platform.files.contains((*claimed)->path));
}

TEST(Ownership, OnlyRunningOrSummarizingRecordsOfThisWorker) {
  CLITaskSnapshot record;
  record.workerId = "host:42";
  for (const CLIAsyncTaskStatus status : kAllTaskStatuses) {
    record.status = status;
    const bool working = status == CLIAsyncTaskStatus::running || status == CLIAsyncTaskStatus::summarizing;
    EXPECT_EQ(ownedBy(record, "host:42"), working) << statusText(status);
    EXPECT_FALSE(ownedBy(record, "host:43")) << statusText(status);
  }
}

}  // namespace
}  // namespace bramble::app
