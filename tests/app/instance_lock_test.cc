#include "app/process/instance_lock.h"

#include <gtest/gtest.h>

#include "platform/posix_platform_services.h"
#include "support/process_runner.h"

namespace bramble::app {
namespace {

TEST(InstanceLockTest, TheToolSeesItHeldUntilItIsReleased) {
  // The tool takes a held instance lock for a running worker, so a worker on
  // its way out lets it go first.
  bramble::testing::TemporaryDirectory directory;
  const std::string path = directory.file("bramble-worker.lock");
  PosixPlatformServices tool;

  auto first = InstanceLock::tryAcquire(path);
  ASSERT_TRUE(first && *first);
  EXPECT_TRUE(tool.fileLockIsHeld(path));
  auto second = InstanceLock::tryAcquire(path);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second) << "a second worker must not get the lock";

  (*first)->release();
  EXPECT_FALSE(tool.fileLockIsHeld(path));
  auto next = InstanceLock::tryAcquire(path);
  ASSERT_TRUE(next);
  EXPECT_TRUE(*next);
}

}  // namespace
}  // namespace bramble::app
