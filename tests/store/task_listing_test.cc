/*
 * Runs listTasks over task files on a fake platform and checks what it lists, what it sets aside
 * and what makes it fail. Files are read one by one, each under its own hold of the store lock. A
 * file that holds another task's record is reported beside the tasks and does not stop the
 * listing, whereas a failing lock or directory listing ends it with an error.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "model/task_json.h"
#include "store/task_listing.h"
#include "support/fake_platform.h"

namespace bramble {
namespace {

using testing::FakePlatformServices;

const std::string kTasks = std::string(FakePlatformServices::kContainer) + "/CLITasks";

TEST(TaskListingTest, TakesTheLockForEachFileReadOnly) {
  FakePlatformServices platform;
  CLITaskSnapshot record;
  record.audioPath = "/a.wav";
  record.language = "en";
  record.outputFormat = "txt";
  for (int i = 0; i < 3; ++i) {
    // One record is reused with a new id each time; the id must agree with the file name or the
    // file would count as unreadable.
    record.id = platform.newUuid();
    platform.addFile(kTasks + "/" + record.id.toString() + ".json", *makeTaskFileEncoder().encode(record));
  }
  // Neither a task nor unreadable enough to lock: the counts below stay at 3 with this file
  // present.
  platform.addFile(kTasks + "/notes.txt", "not a task");
  // The recorded events are cleared so that the counts below cover the listing alone.
  platform.events.clear();

  auto listing = listTasks(platform);
  ASSERT_TRUE(listing) << listing.error().description;
  EXPECT_EQ(listing->tasks.size(), 3U);
  // One hold per task file, each let go before the next: a writer waiting
  // for the lock waits for one read at most, never for the whole listing.
  EXPECT_EQ(std::ranges::count(platform.events, "lock"), 3);
  EXPECT_EQ(std::ranges::count(platform.events, "unlock"), 3);
  EXPECT_TRUE(platform.openDescriptors.empty());
}

TEST(TaskListingTest, ARecordUnderAnotherTasksNameIsListedAsUnreadable) {
  FakePlatformServices platform;
  CLITaskSnapshot record;
  record.id = platform.newUuid();
  record.audioPath = "/a.wav";
  record.language = "en";
  record.outputFormat = "txt";
  const std::string bytes = *makeTaskFileEncoder().encode(record);
  const Uuid other = platform.newUuid();
  platform.addFile(kTasks + "/" + record.id.toString() + ".json", bytes);
  // The same bytes under a second id: the first file is listed, and only this one is set aside.
  platform.addFile(kTasks + "/" + other.toString() + ".json", bytes);
  // A lower-case name is the same task's.
  const Uuid lower = platform.newUuid();
  record.id = lower;
  std::string lowerName = lower.toString() + ".json";
  // The parameter is unsigned because tolower is undefined for negative char values.
  std::ranges::transform(lowerName, lowerName.begin(), [](unsigned char c) { return std::tolower(c); });
  platform.addFile(kTasks + "/" + lowerName, *makeTaskFileEncoder().encode(record));

  auto listing = listTasks(platform);
  ASSERT_TRUE(listing) << listing.error().description;
  ASSERT_EQ(listing->tasks.size(), 2U);
  // The order of the two tasks is left open; the checks only rule out that the misnamed file gave
  // one of them.
  EXPECT_NE(listing->tasks[0].id, other);
  EXPECT_NE(listing->tasks[1].id, other);
  ASSERT_EQ(listing->unreadable.size(), 1U);
  EXPECT_EQ(listing->unreadable[0].name, other.toString() + ".json");
  EXPECT_NE(listing->unreadable[0].reason.find("holds the record of another task"), std::string::npos);
}

TEST(TaskListingTest, LockAndListingFailuresEndIt) {
  FakePlatformServices platform;
  // The lock is taken for each file, so without a task file here no lock would be tried and the
  // first failure could not show. Its content plays no part, since both failures come before it is
  // read.
  platform.addFile(kTasks + "/0F8FAD5B-D9CB-469F-A165-70867728950E.json", "{}");
  platform.failLockExclusive = true;
  auto locked = listTasks(platform);
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().description, "Unable to acquire the CLI task store lock.");

  // Lifted so that the second error can come only from listing the directory.
  platform.failLockExclusive = false;
  platform.listFailures[kTasks] = testing::fakeError(EACCES, "list");
  auto listed = listTasks(platform);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().description, "fake failure of list: Permission denied");
}

}  // namespace
}  // namespace bramble
