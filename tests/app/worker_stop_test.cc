// What a worker asked to stop by a signal records of the tasks it holds.
#include "app/queue/worker_stop.h"

#include <signal.h>

#include <gtest/gtest.h>

#include "model/task_json.h"
#include "support/fake_platform.h"

namespace bramble::app {
namespace {

using bramble::testing::FakePlatformServices;

const std::string kTasks = std::string(FakePlatformServices::kContainer) + "/CLITasks";
const std::string kProgress = std::string(FakePlatformServices::kContainer) + "/CLIProgress/";
const std::string kOutputs = std::string(FakePlatformServices::kContainer) + "/CLITranscriptions/";

// One call gets six paths: five stored records that differ in status or owner, and one path
// without a file. Each record has a progress file and an output file beside it, so what is left
// afterwards shows which tasks were treated as interrupted.
TEST(WorkerStop, OnlyTasksStillThisWorkersAreRecordedInterruptedAndKeepNothingTheyMade) {
  FakePlatformServices platform;
  platform.addDirectory(kTasks);
  platform.wallClock = Instant(std::chrono::seconds(1'700'000'000));
  // The queue acts as host:42, the worker id that four of the five rows carry. The callback
  // answers true whatever it is asked, so it cannot set one row apart from another.
  const TaskQueue queue(platform, "host:42", kTasks, [](const std::string&) { return true; });

  struct Row {
    const char* what;
    CLIAsyncTaskStatus status;
    const char* worker;
    bool recorded;
  };
  const Row rows[] = {
      {"running here", CLIAsyncTaskStatus::running, "host:42", true},
      {"summarizing here", CLIAsyncTaskStatus::summarizing, "host:42", true},
      {"taken over by another worker", CLIAsyncTaskStatus::running, "host:43", false},
      {"already succeeded", CLIAsyncTaskStatus::succeeded, "host:42", false},
      {"cancelled meanwhile", CLIAsyncTaskStatus::cancelled, "host:42", false},
  };
  // Index i means the same task in held and in rows. The extra path pushed after the loop has no
  // row, so the checking loop runs to the size of rows, not of held.
  std::vector<std::string> held;
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    CLITaskSnapshot record;
    std::array<std::uint8_t, 16> bytes{};
    // Only the last byte differs, 1 to 5, which gives each row its own id and so its own three
    // files.
    bytes[15] = static_cast<std::uint8_t>(i + 1);
    record.id = Uuid::fromRandomBytes(bytes);
    record.audioPath = "/audio/a.wav";
    record.language = "en";
    record.outputFormat = "txt";
    record.status = rows[i].status;
    record.workerId = rows[i].worker;
    record.createdAt = platform.wallClock;
    record.updatedAt = record.createdAt;
    held.push_back(kTasks + "/" + record.id.toString() + ".json");
    platform.addFile(held.back(), *makeTaskFileEncoder().encode(record));
    // What the task's thread has made so far.
    platform.addFile(kProgress + record.id.toString() + ".progress", "1.0 2.0\n");
    platform.addFile(kOutputs + record.id.toString() + ".txt", "words");
  }
  held.push_back(kTasks + "/00000000-0000-0000-0000-0000000000FF.json");  // removed meanwhile

  const std::vector<std::string> recorded = recordStoppedTasks(platform, queue, held, SIGTERM);

  std::size_t expected = 0;
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    // Read back from the stored file, so this checks what was written and not just what the call
    // returned.
    const CLITaskSnapshot record = *decodeTaskRecord(platform.files.at(held[i]));
    if (rows[i].recorded) {
      ++expected;
      EXPECT_EQ(record.status, CLIAsyncTaskStatus::failed) << rows[i].what;
      EXPECT_EQ(record.errorCode, "WORKER_INTERRUPTED") << rows[i].what;
      EXPECT_EQ(record.errorDetail, "The worker was stopped by SIGTERM while it worked on this task.") << rows[i].what;
      EXPECT_TRUE(record.finishedAt) << rows[i].what;
    } else {
      EXPECT_EQ(record.status, rows[i].status) << rows[i].what;
      EXPECT_FALSE(record.errorCode) << rows[i].what;
    }
    // An interrupted task keeps neither; any other keeps what is its own.
    const std::string id = record.id.toString();
    // Not-equal on two booleans: a recorded task's file must be gone, any other task's must still
    // be there.
    EXPECT_NE(platform.files.contains(kProgress + id + ".progress"), rows[i].recorded) << rows[i].what;
    EXPECT_NE(platform.files.contains(kOutputs + id + ".txt"), rows[i].recorded) << rows[i].what;
  }
  EXPECT_EQ(recorded.size(), expected);
  // The path without a file must stay that way: writing a failure there would bring back a removed
  // task.
  EXPECT_FALSE(platform.files.contains(held.back()));
}

// Eight signals have names; 64 and 0 show the fallback for other numbers, the word signal and the
// number.
TEST(WorkerStop, SignalsAreNamedInTheLogAndTheRecords) {
  const struct {
    int signal;
    const char* name;
  } rows[] = {
      {SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"},   {SIGSEGV, "SIGSEGV"}, {SIGBUS, "SIGBUS"},
      {SIGFPE, "SIGFPE"},   {SIGILL, "SIGILL"}, {SIGABRT, "SIGABRT"}, {64, "signal 64"},    {0, "signal 0"},
  };
  for (const auto& row : rows) EXPECT_EQ(signalName(row.signal), row.name) << row.signal;
}

}  // namespace
}  // namespace bramble::app
