/*
 * Runs the task store's calls against a fake platform whose directories, files and locks live in
 * memory, then inspects that memory. Tests provoke a failure by setting the fake's fields, or
 * plant a state by editing its file map, before the call under test. createTask and
 * withTaskStoreLock take the store lock themselves and must give it back on success and failure
 * alike; loadTask, loadOwnTask, deleteTask and storeTaskRecord are called here with the lock
 * already held. The ordering tests tie a record's createdAt to its file's modification time, which
 * together with the identifier make up the key that sorts the queue.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <functional>

#include "base/file_path.h"
#include "model/task_json.h"
#include "store/container.h"
#include "store/task_files.h"
#include "support/fake_platform.h"

namespace bramble {
namespace {

using testing::FakePlatformServices;

// These constants are initialised from top to bottom, and the later ones are built from
// kContainer, so it has to stay first.
const std::string kContainer = FakePlatformServices::kContainer;
const std::string kInbox = kContainer + "/CLIInbox";
const std::string kOutputs = kContainer + "/CLITranscriptions";
const std::string kTasks = kContainer + "/CLITasks";
const std::string kLockFile = kContainer + "/bramble-cli-task-store.lock";

// GoogleTest builds a new fixture object for each test, so no file, lock or injected failure
// carries over from one test to the next.
class TaskStoreTest : public ::testing::Test {
 protected:
  /// No call may leave a descriptor open or the lock held.
  void expectNothingHeld() {
    // This catches a descriptor left open even when its lock was dropped; lockHeld looks at locked
    // descriptors only.
    EXPECT_TRUE(platform.openDescriptors.empty());
    EXPECT_FALSE(platform.lockHeld());
  }

  // Takes no lock beforehand, because createTask acquires and releases it. The language is the one
  // varying argument, so that a test can pass text that cannot be encoded.
  Result<CLITaskSnapshot> create(const std::string& language = "en") {
    return createTask(platform, "/audio/a.wav", language, CLIOutputFormat::md, true);
  }

  FakePlatformServices platform;
};

TEST_F(TaskStoreTest, CreateTaskWritesAQueuedRecordUnderItsUpperCaseIdentifier) {
  auto task = create();
  ASSERT_TRUE(task.has_value()) << task.error().description;
  expectNothingHeld();

  // Spelled out by hand instead of through taskFilePath, so that a change of the naming scheme
  // fails here and is not followed silently.
  const std::string file = kTasks + "/" + task->id.toString() + ".json";
  ASSERT_TRUE(platform.files.contains(file));
  auto stored = decodeTaskRecord(platform.files[file]);
  ASSERT_TRUE(stored.has_value()) << stored.error().description;
  EXPECT_EQ(*stored, *task);
  EXPECT_EQ(task->status, CLIAsyncTaskStatus::queued);
  EXPECT_EQ(task->audioPath, "/audio/a.wav");
  EXPECT_EQ(task->outputFormat, "md");
  EXPECT_TRUE(task->summarize);
  EXPECT_EQ(task->createdAt, platform.wallClock);
  EXPECT_EQ(task->updatedAt, task->createdAt);
  EXPECT_TRUE(platform.directories.contains(kInbox));
  EXPECT_TRUE(platform.directories.contains(kOutputs));
  EXPECT_TRUE(platform.files.contains(kLockFile));
  // The lock file remains after the call and stays empty: the lock is a state of the open file,
  // not something written into it.
  EXPECT_EQ(platform.files[kLockFile], "");
}

TEST_F(TaskStoreTest, RewritesKeepTheEnqueueOrderOfTasksCreatedInTheSameSecond) {
  // The fake clock stands still: both tasks share their createdAt second.
  auto first = create();
  auto second = create();
  ASSERT_TRUE(first.has_value() && second.has_value());
  // Were the seconds to differ, createdAt alone would decide the order and the checks below would
  // say nothing about file times.
  ASSERT_EQ(first->createdAt, second->createdAt);

  // Lists the directory anew on each call, so the key carries the file's modification time as it
  // is now. The createdAt and identifier come from the record passed in, which is why the original
  // first can still be used after the rewrite.
  auto keyOf = [&](const CLITaskSnapshot& record) {
    auto entries = platform.listDirectory(kTasks);
    // An ASSERT macro returns without a value and so cannot be used in a lambda that returns a
    // key.
    EXPECT_TRUE(entries.has_value());
    for (const DirectoryEntry& entry : *entries) {
      if (entry.name == record.id.toString() + ".json") {
        return TaskOrderKey{record.createdAt, entry.modifiedNs, record.id};
      }
    }
    ADD_FAILURE() << "no file for " << record.id.toString();
    return TaskOrderKey{};
  };
  EXPECT_TRUE(enqueuedBefore(keyOf(*first), keyOf(*second)));

  // A worker's rewrite of the first task keeps it first.
  CLITaskSnapshot running = *first;
  running.status = CLIAsyncTaskStatus::running;
  // Held until the test ends, as storeTaskRecord expects its caller to have the lock.
  auto lock = TaskStoreLock::acquire(platform);
  ASSERT_TRUE(lock.has_value());
  const std::string file = kTasks + "/" + first->id.toString() + ".json";
  // The rewrite has to keep the file's modification time. With createdAt equal, a fresh time would
  // move the first task behind the second.
  ASSERT_TRUE(storeTaskRecord(platform, file, running).has_value());
  EXPECT_TRUE(enqueuedBefore(keyOf(*first), keyOf(*second)));
  EXPECT_FALSE(enqueuedBefore(keyOf(*second), keyOf(*first)));
  auto stored = decodeTaskRecord(platform.files[file]);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->status, CLIAsyncTaskStatus::running);
}

TEST(TaskOrderKeyTest, CreatedAtFirstThenEnqueueTimeThenIdentifier) {
  const Instant second(std::chrono::seconds(1'700'000'000));
  // The two identifiers differ only in their leading bytes, 00 against FF. A comparison of signed
  // bytes would take FF as -1 and put high before low, failing the fourth row.
  const Uuid low = *Uuid::parse("00000000-0000-4000-8000-000000000001");
  const Uuid high = *Uuid::parse("FFFFFFFF-0000-4000-8000-000000000001");
  // Rows two and three show that the file time outranks the identifier: at 100 against 200 the
  // high identifier still comes first. Only when both times tie, as in row four, does the
  // identifier decide. The last row compares equal keys and must give false, since sorting needs a
  // strict order.
  struct Row {
    TaskOrderKey a, b;
    bool aFirst;
  } rows[] = {
      // An earlier second wins whatever the file times say (another program
      // may have rewritten the file without keeping them).
      {{second, 900, high}, {second + std::chrono::seconds(1), 100, low}, true},
      {{second, 200, high}, {second, 100, low}, false},
      {{second, 100, high}, {second, 200, low}, true},
      {{second, 100, low}, {second, 100, high}, true},
      {{second, 100, low}, {second, 100, low}, false},
  };
  for (const Row& row : rows) EXPECT_EQ(enqueuedBefore(row.a, row.b), row.aFirst);
}

TEST_F(TaskStoreTest, TwoTasksGetTwoIdentifiersAndTwoFiles) {
  auto first = create();
  auto second = create();
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->id, second->id);
  EXPECT_TRUE(platform.files.contains(taskFilePath(kTasks, first->id)));
  EXPECT_TRUE(platform.files.contains(taskFilePath(kTasks, second->id)));
}

// Each way createTask can fail: the error arrives unchanged, nothing stays
// open or locked, and no task file exists.
struct CreateFailure {
  // Becomes the test's name suffix through the lambda at the end of the instantiation, so it must
  // be unique and hold only letters, digits and underscores.
  const char* name;
  // Called on a newly built platform just before createTask, so a case sets only what differs from
  // a working one.
  std::function<void(FakePlatformServices&)> inject;
  Error expected;
};

const Error kInjected = testing::fakeError(EIO, "injected");

// Built on TestWithParam rather than on TaskStoreTest, which is why the test makes its own
// platform and repeats the descriptor and lock checks.
class CreateTaskFailureTest : public ::testing::TestWithParam<CreateFailure> {};

TEST_P(CreateTaskFailureTest, ReportsTheErrorAndLeavesNoTaskFile) {
  FakePlatformServices platform;
  GetParam().inject(platform);
  auto task = createTask(platform, "/audio/a.wav", "en", CLIOutputFormat::txt, false);
  ASSERT_FALSE(task.has_value());
  EXPECT_EQ(task.error(), GetParam().expected);
  EXPECT_TRUE(platform.openDescriptors.empty());
  EXPECT_FALSE(platform.lockHeld());
  // The trailing slash limits the check to entries inside the directory. The FileInPlaceOfTasks
  // case puts a plain file at kTasks itself, which a bare prefix would wrongly match.
  for (const auto& [file, bytes] : platform.files) {
    EXPECT_FALSE(file.starts_with(kTasks + "/")) << file;
  }
}

// The cases follow the steps of createTask: find the container, open the lock file, lock it, make
// the inbox, outputs and tasks directories, write the record. Failures around the lock surface as
// CLI error codes, while directory and write failures come back as they were raised.
INSTANTIATE_TEST_SUITE_P(
    EveryStep, CreateTaskFailureTest,
    ::testing::Values(
        CreateFailure{"NoContainer", [](auto& p) { p.home.reset(); }, makeCLIError(CLIErrorCode::containerUnavailable)},
        CreateFailure{"LockFileDoesNotOpen", [](auto& p) { p.failOpenLockFile = true; },
                      makeCLIError(CLIErrorCode::lockFileOpenFailed)},
        // A missing container is made; one that cannot be made fails at the lock file.
        CreateFailure{"ContainerCannotBeMade",
                      [](auto& p) {
                        // The fake starts with its container in place, so it has to be erased
                        // before a failure to make it can matter.
                        p.directories.erase(kContainer);
                        p.createDirectoryFailures[kContainer] = kInjected;
                      },
                      makeCLIError(CLIErrorCode::lockFileOpenFailed)},
        CreateFailure{"LockNotAcquired", [](auto& p) { p.failLockExclusive = true; },
                      makeCLIError(CLIErrorCode::lockAcquireFailed)},
        CreateFailure{"InboxNotMade", [](auto& p) { p.createDirectoryFailures[kInbox] = kInjected; }, kInjected},
        CreateFailure{"OutputsNotMade", [](auto& p) { p.createDirectoryFailures[kOutputs] = kInjected; }, kInjected},
        CreateFailure{"TasksNotMade", [](auto& p) { p.createDirectoryFailures[kTasks] = kInjected; }, kInjected},
        CreateFailure{"FileInPlaceOfTasks", [](auto& p) { p.addFile(kTasks, "x"); },
                      posixError(ENOTDIR, "cannot create directory", kTasks)},
        CreateFailure{"WriteFails",
                      [](auto& p) {
                        // The identifier is fixed in advance because the failure is keyed by the
                        // full path of the file, which contains it.
                        p.nextUuids = {*Uuid::parse("6F9619FF-8B86-D011-B42D-00C04FC964FF")};
                        p.writeFailures[kTasks + "/6F9619FF-8B86-D011-B42D-00C04FC964FF.json"] = kInjected;
                      },
                      kInjected}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TaskStoreTest, NoContainerTouchesNothing) {
  // The container's path is derived from the home directory, so without one the call has to stop
  // before it reaches the lock file.
  platform.home.reset();
  const auto directoriesBefore = platform.directories;
  ASSERT_FALSE(create().has_value());
  EXPECT_EQ(platform.directories, directoriesBefore);
  EXPECT_TRUE(platform.files.empty());
  EXPECT_EQ(platform.descriptorsOpened, 0);
}

TEST_F(TaskStoreTest, TextThatIsNotUtf8IsRefusedBeforeAnythingIsStored) {
  // The byte 0xFF occurs nowhere in valid UTF-8, so encoding the record fails whatever surrounds
  // it.
  auto task = create("en\xff");
  ASSERT_FALSE(task.has_value());
  EXPECT_EQ(task.error().domain, kTaskRecordErrorDomain);
  EXPECT_EQ(task.error().code, static_cast<long>(TaskRecordErrorCode::encodingFailed));
  // Shows that the record is encoded before the tasks directory is made: a refused record leaves
  // not even an empty directory.
  EXPECT_FALSE(platform.directories.contains(kTasks));
  expectNothingHeld();
  // The shared directories were made first and stay.
  EXPECT_TRUE(platform.directories.contains(kInbox));
  EXPECT_TRUE(platform.directories.contains(kOutputs));
}

TEST_F(TaskStoreTest, LoadTaskFindsTheFileWhateverTheCaseOfTheIdentifier) {
  auto task = create();
  ASSERT_TRUE(task);
  std::string lower = task->id.toString();
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto loaded = withTaskStoreLock(platform, [&] { return loadTask(platform, *Uuid::parse(lower)); });
  ASSERT_TRUE(loaded.has_value()) << loaded.error().description;
  // Two layers are unpacked here: the outer result tells whether loading failed, the inner
  // optional whether there was a file at all.
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ(**loaded, *task);
  expectNothingHeld();
}

TEST_F(TaskStoreTest, LoadTaskWithoutAFileGivesNoTaskAndMakesTheTasksDirectory) {
  const auto lock = TaskStoreLock::acquire(platform);
  ASSERT_TRUE(lock);
  auto loaded = loadTask(platform, *Uuid::parse("00000000-0000-4000-8000-000000000000"));
  ASSERT_TRUE(loaded.has_value());
  EXPECT_FALSE(loaded->has_value());
  EXPECT_TRUE(platform.directories.contains(kTasks));
}

TEST_F(TaskStoreTest, LoadTaskPassesReadAndDecodeErrorsOn) {
  const Uuid id = *Uuid::parse("00000000-0000-4000-8000-000000000001");
  const std::string file = taskFilePath(kTasks, id);
  const auto lock = TaskStoreLock::acquire(platform);
  ASSERT_TRUE(lock);

  // An empty file is a file: it must give a decode error and not be mistaken for a missing task.
  platform.addFile(file, "");
  auto empty = loadTask(platform, id);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().domain, kTaskRecordErrorDomain);

  // Each failure injected from here on strikes an earlier step than the one before, so the earlier
  // ones need not be undone: reading fails before decoding, and making the directory fails before
  // reading.
  platform.readFailures[file] = kInjected;
  auto unreadable = loadTask(platform, id);
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error(), kInjected);

  platform.createDirectoryFailures[kTasks] = kInjected;
  EXPECT_EQ(loadTask(platform, id).error(), kInjected);
}

TEST_F(TaskStoreTest, ARecordUnderAnotherTasksNameLoadsAsStoredAndIsNeverTakenAsThatTask) {
  auto task = create();
  ASSERT_TRUE(task);
  // A record copied under another task's name: the status query shows it as
  // stored, but taken at its word by a command that acts on the task, it
  // would be worked on, and removed, as that other task.
  const Uuid other = *Uuid::parse("00000000-0000-4000-8000-0000000000AA");
  // Both operands may index the same map in one statement, since inserting into a std::map leaves
  // references to its other elements valid.
  platform.files[taskFilePath(kTasks, other)] = platform.files[taskFilePath(kTasks, task->id)];
  const auto lock = TaskStoreLock::acquire(platform);
  ASSERT_TRUE(lock);
  auto asStored = loadTask(platform, other);
  ASSERT_TRUE(asStored && *asStored) << (asStored ? "" : asStored.error().description);
  EXPECT_EQ(**asStored, *task);

  // loadOwnTask compares the identifier inside the record with the one asked for and refuses on a
  // mismatch, where loadTask returned the same bytes as a success.
  auto own = loadOwnTask(platform, other);
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error().domain, kTaskStoreErrorDomain);
  EXPECT_EQ(own.error().description,
            "The task file of " + other.toString() + " holds the record of another task, " + task->id.toString() + ".");
  // The task's own file still reads as itself both ways.
  auto mine = loadOwnTask(platform, task->id);
  ASSERT_TRUE(mine && *mine);
  EXPECT_EQ((*mine)->id, task->id);
}

TEST_F(TaskStoreTest, DeleteTaskRemovesTheFileAndAcceptsAMissingOne) {
  auto task = create();
  auto again = create();
  ASSERT_TRUE(task);
  ASSERT_TRUE(again);
  const auto lock = TaskStoreLock::acquire(platform);
  ASSERT_TRUE(lock);
  EXPECT_TRUE(deleteTask(platform, task->id).has_value());
  EXPECT_FALSE(platform.files.contains(taskFilePath(kTasks, task->id)));
  // Deleting twice succeeds, so a caller need not check whether the file is still there.
  EXPECT_TRUE(deleteTask(platform, task->id).has_value());

  // Needs the second task, because the first one's file is already gone. Only a missing file is
  // forgiven; a removal that fails is reported.
  platform.removeFailures[taskFilePath(kTasks, again->id)] = kInjected;
  EXPECT_EQ(deleteTask(platform, again->id).error(), kInjected);
}

TEST_F(TaskStoreTest, WithTaskStoreLockReleasesTheLockWhenTheBodyFails) {
  // The return type is written out because std::unexpected alone would not make the lambda return
  // a Result<int>.
  auto failed = withTaskStoreLock(platform, [&]() -> Result<int> {
    EXPECT_TRUE(platform.lockHeld());
    return std::unexpected(kInjected);
  });
  EXPECT_EQ(failed.error(), kInjected);
  expectNothingHeld();

  // A second run gets the lock again, which it could not if the failed body had kept it. The
  // fallback 0 differs from 7, so an error cannot pass as the value.
  auto next = withTaskStoreLock(platform, []() -> Result<int> { return 7; });
  EXPECT_EQ(next.value_or(0), 7);
  expectNothingHeld();
}

TEST_F(TaskStoreTest, WithTaskStoreLockDoesNotRunTheBodyWithoutTheLock) {
  platform.failLockExclusive = true;
  bool ran = false;
  auto result = withTaskStoreLock(platform, [&]() -> Result<int> {
    ran = true;
    return 1;
  });
  EXPECT_FALSE(ran);
  EXPECT_EQ(result.error(), makeCLIError(CLIErrorCode::lockAcquireFailed));
  expectNothingHeld();
  // The lock file is opened, and thereby made, before the lock is tried, so it is there although
  // the lock was refused.
  EXPECT_TRUE(platform.files.contains(kLockFile));
}

TEST_F(TaskStoreTest, EnsureContainerDirectoryAcceptsAnExistingDirectory) {
  ASSERT_TRUE(ensureContainerDirectory(platform, "CLITasks"));
  auto again = ensureContainerDirectory(platform, "CLITasks");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, kTasks);
}

}  // namespace
}  // namespace bramble
