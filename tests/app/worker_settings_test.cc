#include <gtest/gtest.h>

#include <thread>

#include "app/queue/worker.h"
#include "support/fake_platform.h"

namespace bramble::app {
namespace {

using namespace std::chrono_literals;

WorkerSettings settingsWith(std::map<std::string, std::string> environment) {
  bramble::testing::FakePlatformServices platform;
  platform.environment = std::move(environment);
  return workerSettingsFromEnvironment(platform);
}

TEST(WorkerSettings, DefaultsAreOneTaskPerCoreAMinuteOfIdleAndTheBuiltInModels) {
  const WorkerSettings settings = settingsWith({});
  EXPECT_EQ(settings.concurrency, std::max(1U, std::thread::hardware_concurrency()));
  EXPECT_EQ(settings.idleLimit, 60s);
  EXPECT_TRUE(settings.watchDirectory);
  EXPECT_EQ(settings.modelDirectory, BRAMBLE_SPEECH_MODEL_DIR);
}

TEST(WorkerSettings, ConcurrencyCanBeLoweredButNeverRaisedPastTheCores) {
  const unsigned cores = std::max(1U, std::thread::hardware_concurrency());
  EXPECT_EQ(settingsWith({{"BRAMBLE_WORKER_CONCURRENCY", "1"}}).concurrency, 1U);
  EXPECT_EQ(settingsWith({{"BRAMBLE_WORKER_CONCURRENCY", "100000"}}).concurrency, cores);
  for (const char* ignored : {"0", "-2", "two", "1.5", "", " 1"}) {
    EXPECT_EQ(settingsWith({{"BRAMBLE_WORKER_CONCURRENCY", ignored}}).concurrency, cores) << ignored;
  }
}

TEST(WorkerSettings, IdleSecondsTakeFractionsAndIgnoreNonsense) {
  EXPECT_EQ(settingsWith({{"BRAMBLE_WORKER_IDLE_SECONDS", "0.25"}}).idleLimit, 250ms);
  EXPECT_EQ(settingsWith({{"BRAMBLE_WORKER_IDLE_SECONDS", "0"}}).idleLimit, 0ms);
  for (const char* ignored : {"-1", "soon", "nan", "inf", "1e99", ""}) {
    EXPECT_EQ(settingsWith({{"BRAMBLE_WORKER_IDLE_SECONDS", ignored}}).idleLimit, 60s) << ignored;
  }
}

TEST(WorkerSettings, PollingAndModelDirectoryCanBeChosen) {
  const WorkerSettings settings =
      settingsWith({{"BRAMBLE_WORKER_WATCH", "poll"}, {"BRAMBLE_SPEECH_MODEL_DIR", "/opt/models"}});
  EXPECT_FALSE(settings.watchDirectory);
  EXPECT_EQ(settings.modelDirectory, "/opt/models");
  EXPECT_EQ(settingsWith({{"BRAMBLE_SPEECH_MODEL_DIR", ""}}).modelDirectory, BRAMBLE_SPEECH_MODEL_DIR);
}

}  // namespace
}  // namespace bramble::app
