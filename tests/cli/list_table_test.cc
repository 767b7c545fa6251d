// "--list-tasks" for people: the table, and the state filter in any case.
#include <gtest/gtest.h>

#include "cli/tool_run.h"
#include "store/task_progress.h"
#include "support/task_records.h"

namespace bramble {
namespace {

using namespace std::chrono_literals;
using testing::FakePlatformServices;
using testing::nthId;
using testing::storeRecord;
using testing::taskRecord;
using testing::ToolRun;

// Stores a few records, runs --list-tasks and checks the text it prints. The first test sets the
// clock and compares the whole table, so the column widths, the shortened ids, the ages and the
// progress are covered by one string. The second checks which tasks the --status filter lets
// through and that a state it does not know is refused with status 2 and the list of valid ones.
TEST(ListTableTest, AlignedColumnsForPeople) {
  FakePlatformServices platform;
  // Ages are taken from this clock and cut to one unit, as the rows show: 30s, 5m, 3h and 3d.
  platform.wallClock = testing::kMorning + 3 * 24h + 30s;
  CLITaskSnapshot running = taskRecord(nthId(0xA1), CLIAsyncTaskStatus::running);
  running.audioPath = "/audio/Grüße aus Köln.wav";  // wider in bytes than in characters
  running.createdAt = platform.wallClock - 5min;
  CLITaskSnapshot queued = taskRecord(nthId(0xB2), CLIAsyncTaskStatus::queued);
  queued.audioPath = "/a/q.ogg";
  queued.createdAt = platform.wallClock - 30s;
  CLITaskSnapshot failed = taskRecord(nthId(0xC3), CLIAsyncTaskStatus::failed);
  failed.audioPath = "/audio/line\nbreak.mp3";
  failed.createdAt = platform.wallClock - 3h;
  CLITaskSnapshot done = taskRecord(nthId(0xD4), CLIAsyncTaskStatus::succeeded);  // three days old
  done.audioPath = "/audio/done.wav";
  for (const auto& record : {done, failed, running, queued}) storeRecord(platform, record);
  // 31.5 of 74 is 42.57 percent and the table shows 42%, so the share is cut down, not rounded.
  ASSERT_TRUE(writeTaskProgress(platform, running.id, {31.5, 74}));
  // A stale report of a task no longer running is not shown.
  ASSERT_TRUE(writeTaskProgress(platform, failed.id, {1, 2}));

  const ToolRun run = testing::runTool(platform, {"--list-tasks", "--table"});
  EXPECT_EQ(run.status, 0) << run.err;
  // The widest name has 18 characters but 21 bytes in UTF-8; the column is padded by the 18. The
  // rows go from oldest to newest, not by id, and the line break in the failed task's name becomes
  // a blank, which keeps a task on one line.
  EXPECT_EQ(run.out,
            "ID        STATE      PROGRESS  AUDIO               AGE  ERROR\n"
            "000000D4  succeeded            done.wav            3d\n"
            "000000C3  failed               line break.mp3      3h   AUDIO_MISSING\n"
            "000000A1  running    42%       Grüße aus Köln.wav  5m\n"
            "000000B2  queued               q.ogg               30s\n");
}

TEST(ListTableTest, TheStateFilterTakesAnyCaseAndNamesTheStatesWhenOneIsUnknown) {
  FakePlatformServices platform;
  storeRecord(platform, taskRecord(nthId(1), CLIAsyncTaskStatus::queued, 0));
  storeRecord(platform, taskRecord(nthId(2), CLIAsyncTaskStatus::running, 1));
  storeRecord(platform, taskRecord(nthId(3), CLIAsyncTaskStatus::succeeded, 2));
  // The order of the names in the filter has no effect on the order of the result.
  const ToolRun mixed = testing::runTool(platform, {"--list-tasks", "--status", " Running,QUEUED "});
  EXPECT_EQ(mixed.status, 0) << mixed.err;
  EXPECT_EQ(testing::idsIn(mixed.out), (std::vector<std::string>{nthId(1), nthId(2)}));

  const std::string usage = "Usage: BrambleCLI --list-tasks [--status <state>[,<state>...]] [--table]\n";
  const std::string states = "the states are queued, running, summarizing, succeeded, failed and cancelled.\n";
  // A comma at the end leaves an empty last name, which is refused like an unknown one.
  const std::pair<std::vector<std::string>, std::string> rows[] = {
      {{"--list-tasks", "--status", "done"}, "Unknown state \"done\"; " + states + usage},
      {{"--list-tasks", "--status", "queued,Finished"}, "Unknown state \"Finished\"; " + states + usage},
      {{"--list-tasks", "--status", "queued,"}, "Unknown state \"\"; " + states + usage},
      {{"--list-tasks", "--status"}, usage},
  };
  for (const auto& [arguments, message] : rows) {
    const ToolRun run = testing::runTool(platform, arguments);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, "Error: INVALID_ARGS\n" + message) << ::testing::PrintToString(arguments);
    EXPECT_EQ(run.out, "");
  }
}

}  // namespace
}  // namespace bramble
