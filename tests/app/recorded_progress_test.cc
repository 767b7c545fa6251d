#include <gtest/gtest.h>

#include <algorithm>

#include "app/queue/recorded_progress.h"
#include "model/task_json.h"
#include "store/task_progress.h"
#include "support/fake_platform.h"

namespace bramble::app {
namespace {

using namespace std::chrono_literals;
using bramble::testing::FakePlatformServices;

const std::string kWorker = "host:42";

class RecordedProgressTest : public ::testing::Test {
 public:
  void SetUp() override {
    task.record.id = *Uuid::parse("0F8FAD5B-D9CB-469F-A165-70867728950E");
    task.record.audioPath = "/a.wav";
    task.record.language = "en";
    task.record.outputFormat = "txt";
    task.record.status = CLIAsyncTaskStatus::running;
    task.record.workerId = kWorker;
    task.path = std::string(FakePlatformServices::kContainer) + "/CLITasks/" + task.record.id.toString() + ".json";
    store(task.record);
  }

  void store(const CLITaskSnapshot& record) { platform.addFile(task.path, *makeTaskFileEncoder().encode(record)); }
  std::string progressFile() const {
    return std::string(FakePlatformServices::kContainer) + "/CLIProgress/" + task.record.id.toString() + ".progress";
  }

  FakePlatformServices platform;
  StoredTask task;
};

TEST_F(RecordedProgressTest, ATaskThatIsNoLongerThisWorkersIsAskedToStop) {
  struct Case {
    const char* name;
    std::function<void(RecordedProgressTest&)> change;
    bool goesOn;
  };
  const Case cases[] = {
      {"unchanged", [](auto&) {}, true},
      {"summarizing",
       [](auto& t) {
         auto r = t.task.record;
         r.status = CLIAsyncTaskStatus::summarizing;
         t.store(r);
       },
       true},
      {"cancelled",
       [](auto& t) {
         auto r = t.task.record;
         r.status = CLIAsyncTaskStatus::cancelled;
         t.store(r);
       },
       false},
      {"marked interrupted",
       [](auto& t) {
         auto r = t.task.record;
         r.status = CLIAsyncTaskStatus::failed;
         t.store(r);
       },
       false},
      {"taken over",
       [](auto& t) {
         auto r = t.task.record;
         r.workerId = "host:43";
         t.store(r);
       },
       false},
      {"removed", [](auto& t) { t.platform.files.erase(t.task.path); }, false},
      {"no longer a record", [](auto& t) { t.platform.files[t.task.path] = "{"; }, false},
      // Without the lock nothing can be told; the next status change decides.
      {"lock unavailable", [](auto& t) { t.platform.failLockExclusive = true; }, true},
  };
  for (const Case& c : cases) {
    SetUp();
    platform.failLockExclusive = false;
    RecordedTaskProgress progress(platform, kWorker, task);
    c.change(*this);
    EXPECT_EQ(progress.advance(1, 10), c.goesOn) << c.name;
    EXPECT_FALSE(platform.lockHeld()) << c.name;
  }
}

TEST_F(RecordedProgressTest, ReportsAreWrittenAtMostEverySecondAndRemovedAtTheEnd) {
  {
    RecordedTaskProgress progress(platform, kWorker, task);
    EXPECT_TRUE(progress.advance(0, 0));  // length not known yet: nothing to show
    EXPECT_FALSE(platform.files.contains(progressFile()));
    EXPECT_TRUE(progress.advance(3, 74));
    EXPECT_EQ(decodeTaskProgress(platform.files[progressFile()]), (TaskProgressReport{3, 74}));
    platform.monotonicClock += 500ms;
    EXPECT_TRUE(progress.advance(9, 74));
    EXPECT_EQ(decodeTaskProgress(platform.files[progressFile()]), (TaskProgressReport{3, 74}));
    platform.monotonicClock += 500ms;
    EXPECT_TRUE(progress.advance(15, 74));
    EXPECT_EQ(decodeTaskProgress(platform.files[progressFile()]), (TaskProgressReport{15, 74}));
    // Progress files are scratch: never flushed to disk.
    EXPECT_EQ(std::ranges::count_if(platform.events, [](const std::string& e) { return e.starts_with("write "); }),
              std::ranges::count_if(platform.events,
                                    [](const std::string& e) { return e.starts_with("write without sync "); }));
  }
  EXPECT_FALSE(platform.files.contains(progressFile()));
}

TEST_F(RecordedProgressTest, TheRecordIsReadAtMostEveryFifthOfASecond) {
  RecordedTaskProgress progress(platform, kWorker, task);
  const auto locks = [this] { return std::ranges::count(platform.events, "lock"); };
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(progress.advance(i, 10));
  EXPECT_EQ(locks(), 1);
  platform.monotonicClock += kRecordLookInterval;
  EXPECT_TRUE(progress.advance(4, 10));
  EXPECT_EQ(locks(), 2);
}

}  // namespace
}  // namespace bramble::app
