/*
 * Checks which running processes count as workers for this user's tasks. The first part changes
 * one healthy instance at a time and asks servesOurTasks for a verdict. The second gives
 * liveWorkers a mixed process list, where the bundle identifier also has to match, and expects the
 * process ids that remain.
 */
#include "launcher/running_workers.h"

#include <gtest/gtest.h>

#include "support/fake_platform.h"

namespace bramble {
namespace {

using testing::FakePlatformServices;

const std::string kBundle = "/Applications/Bramble.app";
const std::string kIdentifier = "com.bramble.Bramble";
const std::optional<std::string> kOurHome = std::string(FakePlatformServices::kHome);

// Each row starts from a worker that serves and changes only what the row is about, so a wrong
// verdict points at that one property.
struct InstanceCase {
  const char* name;
  std::function<void(RunningApplication&)> change;
  // The home of the calling side, kept apart from the instance's own so that either can be
  // missing.
  std::optional<std::string> ourHome;
  bool serves;
};

// The baseline passes every condition. A new condition in servesOurTasks needs its field set here,
// or the rows that expect true will fail.
RunningApplication ourInstance() {
  RunningApplication instance;
  instance.processId = 42;
  instance.bundlePath = kBundle;
  instance.executablePath = kBundle + "/Contents/MacOS/Bramble";
  instance.sameUser = true;
  instance.environmentKnown = true;
  instance.home = kOurHome;
  return instance;
}

class ServesOurTasks : public ::testing::TestWithParam<InstanceCase> {};

TEST_P(ServesOurTasks, OnlyTheMainProgramOfThisUserWithOurHome) {
  RunningApplication instance = ourInstance();
  GetParam().change(instance);
  EXPECT_EQ(servesOurTasks(instance, GetParam().ourHome), GetParam().serves);
}

// The executable must sit directly in Contents/MacOS, under any name: "Renamed" serves,
// "tools/Bramble" does not. Homes are compared as optionals, so two missing homes match, while one
// missing home does not.
INSTANTIATE_TEST_SUITE_P(
    Instances, ServesOurTasks,
    ::testing::Values(
        InstanceCase{"OurWorker", [](RunningApplication&) {}, kOurHome, true},
        InstanceCase{"Terminated", [](RunningApplication& i) { i.terminated = true; }, kOurHome, false},
        InstanceCase{"AnotherUser", [](RunningApplication& i) { i.sameUser = false; }, kOurHome, false},
        InstanceCase{"TheToolInsideTheBundle",
                     [](RunningApplication& i) { i.executablePath = kBundle + "/Contents/Helpers/BrambleCLI"; },
                     kOurHome, false},
        InstanceCase{"AProgramDeeperInTheProgramDirectory",
                     [](RunningApplication& i) { i.executablePath = kBundle + "/Contents/MacOS/tools/Bramble"; },
                     kOurHome, false},
        InstanceCase{"AnyMainProgramName",
                     [](RunningApplication& i) { i.executablePath = kBundle + "/Contents/MacOS/Renamed"; }, kOurHome,
                     true},
        InstanceCase{"AnotherHome", [](RunningApplication& i) { i.home = "/home/other"; }, kOurHome, false},
        InstanceCase{"NoHomeWhereWeHaveOne", [](RunningApplication& i) { i.home.reset(); }, kOurHome, false},
        InstanceCase{"NeitherHasAHome", [](RunningApplication& i) { i.home.reset(); }, std::nullopt, true},
        InstanceCase{"EnvironmentNotYetShown",
                     [](RunningApplication& i) {
                       // With the environment unknown, a missing home proves nothing, so the
                       // instance still counts.
                       i.environmentKnown = false;
                       i.home.reset();
                     },
                     kOurHome, true},
        InstanceCase{"EnvironmentNotShownOfAnotherUser",
                     [](RunningApplication& i) {
                       // The benefit of the doubt covers only the home; another user's process is
                       // turned down all the same.
                       i.environmentKnown = false;
                       i.sameUser = false;
                     },
                     kOurHome, false}),
    [](const ::testing::TestParamInfo<InstanceCase>& info) { return std::string(info.param.name); });

TEST(LiveWorkers, ListsOnlyTheInstancesThatServeOurTasksInOrder) {
  FakePlatformServices platform;
  platform.environment["HOME"] = FakePlatformServices::kHome;
  platform.addBundle(kBundle, kIdentifier);
  // Has the right bundle and user but the path of the command-line tool, so it must be left out.
  RunningApplication tool = platform.ourWorker(kBundle, 7);
  tool.executablePath = kBundle + "/Contents/Helpers/BrambleCLI";
  // A copy of the application elsewhere declares the same identifier; another
  // application does not.
  const std::string copy = "/opt/Bramble.app";
  const std::string stranger = "/opt/Stranger.app";
  platform.addBundle(copy, kIdentifier);
  platform.addBundle(stranger, "org.example.stranger");
  platform.runningInstances = {platform.ourWorker(kBundle, 9),       tool,
                               platform.ourWorker(kBundle, 5, true), platform.ourWorker(stranger, 6),
                               platform.ourWorker(copy, 4),          platform.ourWorker(kBundle, 3)};
  // 7 is the tool, 5 has ended and 6 has another identifier. 4 stays, since the copy shares the
  // identifier although its path differs. The ids keep the order of the process list and are not
  // sorted upwards.
  EXPECT_EQ(liveWorkers(platform, kBundle), (std::vector<int>{9, 4, 3}));

  platform.files.erase(kBundle + "/Contents/Info.plist");
  EXPECT_TRUE(liveWorkers(platform, kBundle).empty()) << "a bundle without an identifier has no instances";
}

}  // namespace
}  // namespace bramble
