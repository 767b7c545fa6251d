// Where the container lies: below this user's home, one directory per App
// Group, made when missing as far as it can be.
#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>

#include "store/container.h"
#include "support/fake_platform.h"

namespace bramble {
namespace {

using testing::FakePlatformServices;

TEST(ContainerLocationTest, LiesInTheGroupContainersBelowTheHome) {
  EXPECT_EQ(appGroupContainerPath("/home/u", "group.bramble"), "/home/u/Library/Group Containers/group.bramble");
  // A home given with a trailing slash (HOME=/home/u/) does not double it.
  EXPECT_EQ(appGroupContainerPath("/home/u/", "group.bramble"), "/home/u/Library/Group Containers/group.bramble");
  EXPECT_EQ(appGroupContainerPath(FakePlatformServices::kHome, kAppGroupIdentifier), FakePlatformServices::kContainer);
}

TEST(ContainerLocationTest, TheIdentifierMustBeOneComponent) {
  for (const char* group : {"", ".", "..", "../escape", "a/b"}) {
    EXPECT_EQ(appGroupContainerPath("/home/u", group), std::nullopt) << group;
  }
}

TEST(ContainerLocationTest, IsMadeWhenMissingAndGivenEvenWhenItCannotBe) {
  FakePlatformServices platform;
  platform.home = "/home/fresh";
  const std::string fresh = "/home/fresh/Library/Group Containers/" + std::string(kAppGroupIdentifier);
  EXPECT_EQ(appGroupContainerURL(platform), fresh);
  EXPECT_TRUE(platform.directories.contains(fresh));

  // Its first use reports what fails there: a container that is only
  // missing is not "no container".
  platform.home = "/home/stuck";
  const std::string stuck = "/home/stuck/Library/Group Containers/" + std::string(kAppGroupIdentifier);
  platform.createDirectoryFailures[stuck] = testing::fakeError(EACCES, stuck);
  EXPECT_EQ(appGroupContainerURL(platform), stuck);
  EXPECT_FALSE(platform.directories.contains(stuck));
}

TEST(ContainerLocationTest, NoHomeOfThisUserIsNoContainer) {
  FakePlatformServices platform;
  platform.home.reset();
  const auto container = appGroupContainerURL(platform);
  ASSERT_FALSE(container);
  EXPECT_EQ(container.error().description, "Unable to access the App Group container.");
}

}  // namespace
}  // namespace bramble
