// The container's lock files on the fake platform: the worker's instance
// lock, and what the store and launch locks make of a failed lock call.
#include <gtest/gtest.h>

#include <functional>

#include "store/container.h"
#include "support/fake_platform.h"

namespace bramble {
namespace {

using testing::FakePlatformServices;

const std::string kInstanceLock = std::string(FakePlatformServices::kContainer) + "/bramble-worker.lock";

// An attempt has three outcomes: an error, a value holding null when another worker has the lock,
// and a value holding the lock. The tests therefore look at both layers, and a refused attempt
// must not leave its descriptor open.
TEST(WorkerInstanceLockTest, OnlyOneWorkerHoldsItAndTheToolSeesWhichFileItHolds) {
  FakePlatformServices platform;
  platform.locksHeldElsewhere.insert(kInstanceLock);
  auto refused = WorkerInstanceLock::tryAcquire(platform);
  ASSERT_TRUE(refused);
  EXPECT_FALSE(*refused) << "another worker holds it";
  EXPECT_TRUE(platform.openDescriptors.empty());

  platform.locksHeldElsewhere.clear();
  auto held = WorkerInstanceLock::tryAcquire(platform);
  ASSERT_TRUE(held && *held);
  EXPECT_TRUE(platform.lockHeldOn(kInstanceLock));
  (*held)->release();
  EXPECT_FALSE(platform.lockHeldOn(kInstanceLock));
  EXPECT_FALSE((*held)->stillHeld()) << "a released lock proves nothing";
}

TEST(WorkerInstanceLockTest, ARemovedOrReplacedFileIsLockedAgainUnlessAnotherWorkerHasIt) {
  struct Case {
    const char* name;
    // Runs between taking the lock and asking about it. The two flags below are what stillHeld
    // must then return and what it must report through its out parameter.
    std::function<void(FakePlatformServices&)> meanwhile;
    bool stillHeld;
    bool retaken;
  };
  const Case cases[] = {
      {"nothing happened", [](FakePlatformServices&) {}, true, false},
      {"the file was removed", [](FakePlatformServices& p) { p.files.erase(kInstanceLock); }, true, true},
      // A new file under the name, nobody's yet.
      {"the file was replaced", [](FakePlatformServices& p) { p.addFile(kInstanceLock, ""); }, true, true},
      {"another worker locked a new file",
       [](FakePlatformServices& p) {
         p.addFile(kInstanceLock, "");
         p.locksHeldElsewhere.insert(kInstanceLock);
       },
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatformServices platform;
    auto lock = WorkerInstanceLock::tryAcquire(platform);
    ASSERT_TRUE(lock && *lock);
    c.meanwhile(platform);
    // Starts as false, so the cases that expect no retaking fail if the call sets it.
    bool retaken = false;
    EXPECT_EQ((*lock)->stillHeld(&retaken), c.stillHeld);
    EXPECT_EQ(retaken, c.retaken);
    // Held again means held on the file now at the path, and on no other.
    EXPECT_EQ(platform.lockHeldOn(kInstanceLock), c.stillHeld);
    // Locking a new file must not leave the old descriptor open beside it. One remains even where
    // the lock was lost to another worker.
    EXPECT_EQ(platform.openDescriptors.size(), 1U);
    // A lock that was retaken has to last: asking again, this time without the out parameter, must
    // still say yes.
    if (c.stillHeld) {
      EXPECT_TRUE((*lock)->stillHeld());
    }
  }
}

// A lock call that fails, unlike a lock that someone else holds, must not look like a second
// worker. It comes back as an error naming the lock file, with the descriptor closed again.
TEST(WorkerInstanceLockTest, ALockFileThatCannotBeUsedIsAnError) {
  FakePlatformServices platform;
  platform.failLockExclusive = true;
  auto failed = WorkerInstanceLock::tryAcquire(platform);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), testing::fakeError(ENOLCK, kInstanceLock));
  EXPECT_TRUE(platform.openDescriptors.empty());
}

// Acquiring gives only a lock or nothing, with no error to tell the reasons apart. The block ends
// the lock's life, which must close its descriptor.
TEST(WorkerLaunchLockTest, IsHeldUntilItGoesAndIsNoneWhenItCannotBeHad) {
  FakePlatformServices platform;
  {
    const auto lock = WorkerLaunchLock::acquire(platform);
    ASSERT_TRUE(lock);
    EXPECT_TRUE(platform.lockHeldOn(std::string(FakePlatformServices::kContainer) + "/bramble-cli-worker-launch.lock"));
    EXPECT_FALSE(platform.lockHeld()) << "not the store lock";
  }
  EXPECT_TRUE(platform.openDescriptors.empty());
  platform.failLockExclusive = true;
  EXPECT_FALSE(WorkerLaunchLock::acquire(platform));
  // Cleared so that the next attempt can fail only at opening the file; the one before failed at
  // locking it.
  platform.failLockExclusive = false;
  platform.failOpenLockFile = true;
  EXPECT_FALSE(WorkerLaunchLock::acquire(platform));
  EXPECT_TRUE(platform.openDescriptors.empty());
}

}  // namespace
}  // namespace bramble
