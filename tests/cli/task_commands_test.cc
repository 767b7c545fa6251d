// Listing, cancelling and removing tasks on the fake platform. The test moves
// tasks along by staging their files, as the worker would.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "cli/tool_run.h"
#include "store/task_progress.h"
#include "support/task_records.h"

namespace bramble {
namespace {

using testing::FakePlatformServices;
using testing::idsIn;
using testing::nthId;
using testing::storeRecord;
using testing::taskFileOf;
using testing::taskRecord;
using testing::ToolRun;

// Stages task files on a fake platform, runs --list-tasks, --cancel-task or --remove-task through
// runTool, and checks both the output and the files that remain. The commands work on the same
// stored records, so one is used to check another: listed and cancelled tasks are read again with
// --task-status. Failures are staged in the fake's maps of failing paths, and the checks then look
// for records, outputs and descriptors that should or should not be left.
const std::string kContainer = FakePlatformServices::kContainer;
const std::string kTasks = kContainer + "/CLITasks";
// The whole error text for a missing task, expected alike from a cancellation and from a second
// removal.
const std::string kNotFound = "Error: TASK_NOT_FOUND\nNo task exists for the provided task id.\n";

// Turns numbers into identifiers so that an expected order reads as {2, 3, 1, 4, 5}.
std::vector<std::string> nthIds(std::initializer_list<int> numbers) {
  std::vector<std::string> ids;
  for (int n : numbers) ids.push_back(nthId(n));
  return ids;
}

// --- --list-tasks -------------------------------------------------------

TEST(ListTasksTest, ListsOldestFirstWithTiesInEnqueueOrder) {
  FakePlatformServices platform;
  // Same createdAt minute for three of them: the file's modification time
  // (when it was enqueued) decides, then the identifier.
  storeRecord(platform, taskRecord(nthId(1), CLIAsyncTaskStatus::queued, 1), 3'000);
  // Created in minute 0, so it leads the list although its file has the latest modification time.
  storeRecord(platform, taskRecord(nthId(2), CLIAsyncTaskStatus::succeeded, 0), 9'000);
  // Of the three tasks in minute 1 this one has the earliest file, 2'000, and comes first. Tasks 1
  // and 4 tie at 3'000 and fall back on their identifiers.
  storeRecord(platform, taskRecord(nthId(3), CLIAsyncTaskStatus::running, 1), 2'000);
  storeRecord(platform, taskRecord(nthId(4), CLIAsyncTaskStatus::failed, 1), 3'000);
  // The oldest file of all, yet last in the list, because the creation time in minute 2 is
  // compared before the modification time.
  storeRecord(platform, taskRecord(nthId(5), CLIAsyncTaskStatus::cancelled, 2), 1'000);
  const ToolRun all = testing::runTool(platform, {"--list-tasks"});
  EXPECT_EQ(all.status, 0) << all.err;
  EXPECT_EQ(all.err, "");
  EXPECT_EQ(idsIn(all.out), nthIds({2, 3, 1, 4, 5}));

  // Each line is exactly what --task-status prints for the task.
  std::istringstream lines(all.out);
  // Takes the identifier out of each printed line and asks for that task alone. std::getline
  // strips the newline, hence the one added back for the comparison.
  for (std::string line; std::getline(lines, line);) {
    EXPECT_EQ(testing::runTool(platform, {"--task-status", decodeTaskRecord(line)->id.toString()}).out, line + "\n");
  }
  EXPECT_FALSE(platform.lockHeld());
}

TEST(ListTasksTest, TheStatusFilterKeepsTheNamedStates) {
  FakePlatformServices platform;
  // Stores one task in each state, with identifier and creation minute rising together, so the
  // list order is also the numeric order and the rows can name tasks by their place in
  // kAllTaskStatuses.
  for (std::size_t i = 0; i < kAllTaskStatuses.size(); ++i) {
    storeRecord(platform, taskRecord(nthId(int(i) + 1), kAllTaskStatuses[i], int(i)));
  }
  struct Row {
    std::string filter;
    std::vector<std::string> expected;
  };
  // The rows also cover the filter's spelling: blanks around a name are ignored, and a state named
  // twice does not list its tasks twice.
  const Row rows[] = {
      {"succeeded", nthIds({4})},
      {" queued , running,summarizing ", nthIds({1, 2, 3})},
      {"failed,cancelled,failed", nthIds({5, 6})},
  };
  for (const Row& row : rows) {
    const ToolRun run = testing::runTool(platform, {"--list-tasks", "--status", row.filter});
    EXPECT_EQ(run.status, 0) << row.filter << run.err;
    EXPECT_EQ(idsIn(run.out), row.expected) << row.filter;
  }
}

TEST(ListTasksTest, UnreadableTaskFilesAreLeftOutWithAWarningEachBeforeTheList) {
  FakePlatformServices platform;
  storeRecord(platform, taskRecord(nthId(1), CLIAsyncTaskStatus::queued, 0));
  storeRecord(platform, taskRecord(nthId(3), CLIAsyncTaskStatus::queued, 2));
  // JSON cut off in the middle, which must give a warning and not end the listing.
  platform.addFile(taskFileOf(nthId(2)), "{\"id\":");
  // The file has to exist for the listing to come across it. Its content plays no part, since the
  // read failure staged below is what gets reported.
  platform.addFile(taskFileOf(nthId(4)), "{}");
  // A reason of several lines still makes one warning line.
  platform.readFailures[taskFileOf(nthId(4))] = Error{"test", 1, "first\nsecond\r\nthird"};
  // Not task files at all: passed over without a word.
  platform.addFile(kTasks + "/." + nthId(5) + ".json.tmp-abcdefgh", "partial");
  platform.addFile(kTasks + "/notes.txt", "mine");
  // Named just like a task file, but a directory, so the name alone must not be enough.
  platform.addDirectory(kTasks + "/" + nthId(6) + ".json");

  const ToolRun run = testing::runTool(platform, {"--list-tasks"});
  EXPECT_EQ(run.status, 0);
  // Two warnings and one list. The three stray entries add no write.
  ASSERT_EQ(run.writes.size(), 3U) << ::testing::PrintToString(run.writes);
  EXPECT_TRUE(
      run.writes[0].starts_with("err: Warning: " + nthId(2) + ".json: The task file is not a valid task record"))
      << run.writes[0];
  // The parser's reason is not fixed here, only that the warning ends as one sentence on one line.
  EXPECT_TRUE(run.writes[0].ends_with(".\n")) << run.writes[0];
  // Each line-break character becomes one space, so the "\r\n" before "third" leaves two.
  EXPECT_EQ(run.writes[1], "err: Warning: " + nthId(4) + ".json: first second  third\n");
  EXPECT_TRUE(run.writes[2].starts_with("out: ")) << "the list comes last, in one write";
  EXPECT_EQ(idsIn(run.out), nthIds({1, 3}));
}

TEST(ListTasksTest, AnEmptyStoreListsNothingAndAFailedListingSaysWhy) {
  FakePlatformServices platform;
  for (int pass = 0; pass < 2; ++pass) {  // no tasks directory at all, then an empty one
    const ToolRun run = testing::runTool(platform, {"--list-tasks"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    // Made after the first pass so that the second sees an empty directory; it is also the one
    // whose listing fails below.
    platform.addDirectory(kTasks);
  }
  // A missing directory counts as an empty store, but one that exists and cannot be listed must be
  // reported, or tasks would seem to have vanished.
  platform.listFailures[kTasks] = testing::fakeError(EACCES, "list");
  const ToolRun failed = testing::runTool(platform, {"--list-tasks"});
  EXPECT_EQ(failed.err, "Error: TASK_READ_FAILED\nfake failure of list: Permission denied\n");
  EXPECT_EQ(failed.out, "");
  EXPECT_EQ(failed.status, 1);
}

// --- --cancel-task -------------------------------------------------------

TEST(CancelTaskTest, AnUnfinishedTaskEndsCancelledAndKeepsItsPlaceInTheQueue) {
  for (const CLIAsyncTaskStatus state :
       {CLIAsyncTaskStatus::queued, CLIAsyncTaskStatus::running, CLIAsyncTaskStatus::summarizing}) {
    // Each state gets its own platform, so the modification time and the lock are checked without
    // traces of the round before.
    FakePlatformServices platform;
    const std::string id = nthId(1);
    // The modification time 5'000 is staged so that the check further down can tell whether the
    // rewrite kept it.
    storeRecord(platform, taskRecord(id, state), 5'000);
    const ToolRun run = testing::runTool(platform, {"--cancel-task", id});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    const auto printed = decodeTaskRecord(run.out);
    ASSERT_TRUE(printed) << run.out;
    EXPECT_EQ(printed->status, CLIAsyncTaskStatus::cancelled);
    // Both times come from the platform's clock, which the test can read, so they are compared
    // exactly.
    EXPECT_EQ(printed->finishedAt, platform.wallClock);
    EXPECT_EQ(printed->updatedAt, platform.wallClock);
    // What was printed is what is stored, and the file still says when the
    // task was enqueued.
    EXPECT_EQ(testing::runTool(platform, {"--task-status", id}).out, run.out);
    // Cancelling rewrites the file, which would normally give it a new modification time. The
    // listing settles equal creation times by that value, so a changed one would move the task.
    EXPECT_EQ(platform.stamps[taskFileOf(id)].modifiedNs, 5'000);
    EXPECT_FALSE(platform.lockHeld());
  }
}

TEST(CancelTaskTest, WhatCannotBeCancelledStaysAsItWas) {
  struct Row {
    const char* name;
    // Empty means that no record is stored, which is the case of the missing task.
    std::optional<CLIAsyncTaskStatus> stored;
    // Left empty by rows that need no staging. Calling an empty std::function throws, hence the
    // test before the call.
    std::function<void(FakePlatformServices&)> arrange;
    std::string err;
  };
  const Row rows[] = {
      {"succeeded",
       CLIAsyncTaskStatus::succeeded,
       {},
       "Error: TASK_ALREADY_FINISHED\nThe task has already ended with the status succeeded.\n"},
      {"failed",
       CLIAsyncTaskStatus::failed,
       {},
       "Error: TASK_ALREADY_FINISHED\nThe task has already ended with the status failed.\n"},
      {"cancelled",
       CLIAsyncTaskStatus::cancelled,
       {},
       "Error: TASK_ALREADY_FINISHED\nThe task has already ended with the status cancelled.\n"},
      {"no such task", std::nullopt, {}, kNotFound},
      {"write refused", CLIAsyncTaskStatus::running,
       [](auto& p) { p.writeFailures[taskFileOf(nthId(1))] = testing::fakeError(ENOSPC, "write"); },
       "Error: TASK_UPDATE_FAILED\nfake failure of write: No space left on device\n"},
      {"lock unavailable", CLIAsyncTaskStatus::queued, [](auto& p) { p.failLockExclusive = true; },
       "Error: TASK_READ_FAILED\nUnable to acquire the CLI task store lock.\n"},
  };
  for (const Row& row : rows) {
    FakePlatformServices platform;
    if (row.stored) storeRecord(platform, taskRecord(nthId(1), *row.stored));
    if (row.arrange) row.arrange(platform);
    // Taken after the row's staging and just before the run. The index is used only when a record
    // was stored, because operator[] would otherwise create an empty file entry and spoil the
    // comparison for the missing task.
    const std::optional<std::string> before =
        row.stored ? std::optional(platform.files[taskFileOf(nthId(1))]) : std::nullopt;
    const ToolRun run = testing::runTool(platform, {"--cancel-task", nthId(1)});
    EXPECT_EQ(run.err, row.err) << row.name;
    EXPECT_EQ(run.out, "") << row.name;
    EXPECT_EQ(run.status, 1) << row.name;
    const auto after = platform.files.find(taskFileOf(nthId(1)));
    // Compares presence and bytes in one step: a missing file must stay missing, and a stored
    // record must be unchanged even when the write was refused.
    EXPECT_EQ(after == platform.files.end() ? std::nullopt : std::optional(after->second), before) << row.name;
    // The rows stop at different points, some at the lock and some at the write, and each must
    // have closed what it opened.
    EXPECT_TRUE(platform.openDescriptors.empty()) << row.name;
  }
}

// --- --remove-task -------------------------------------------------------

TEST(RemoveTaskTest, RemovesAnEndedTaskWithItsOutputsInsideTheContainerOnly) {
  FakePlatformServices platform;
  const std::string outputs = kContainer + "/CLITranscriptions";
  const std::string elsewhere = "/home/user/Documents/keep.txt";
  // This file and the next must survive. The record of task 2 names both as its own outputs, one
  // openly and one by a detour.
  platform.addFile(elsewhere, "mine");
  platform.addFile(outputs + "/other.txt", "another task's");

  CLITaskSnapshot done = taskRecord(nthId(1), CLIAsyncTaskStatus::succeeded);
  done.transcriptPath = outputs + "/" + nthId(1) + ".txt";
  done.summaryPath = outputs + "/" + nthId(1) + "-summary.txt";
  platform.addFile(*done.transcriptPath, "words");
  platform.addFile(*done.summaryPath, "fewer words");
  storeRecord(platform, done);
  // Progress is kept apart from the record, so the removal has to deal with it separately.
  ASSERT_TRUE(writeTaskProgress(platform, done.id, {1.0, 2.0}));

  CLITaskSnapshot strayPaths = taskRecord(nthId(2), CLIAsyncTaskStatus::failed);
  // Lies outside the container: a path in a record is not enough to have a file deleted.
  strayPaths.transcriptPath = elsewhere;
  // Begins with the outputs directory and, once the ".." is resolved, still ends inside it, but at
  // another task's file. Checking only that the path starts with the directory would delete
  // other.txt.
  strayPaths.summaryPath = outputs + "/../CLITranscriptions/other.txt";
  storeRecord(platform, strayPaths);
  // Outputs already gone, or a directory where one was: nothing to remove.
  CLITaskSnapshot gone = taskRecord(nthId(3), CLIAsyncTaskStatus::cancelled);
  gone.transcriptPath = outputs + "/" + nthId(3) + ".txt";
  gone.summaryPath = outputs + "/" + nthId(3) + "-summary";
  // Puts a directory where the record names a summary; it must neither be removed nor make the
  // command fail.
  platform.addDirectory(*gone.summaryPath);
  storeRecord(platform, gone);

  const ToolRun first = testing::runTool(platform, {"--remove-task", nthId(1)});
  EXPECT_EQ(first.out, "REMOVED=" + nthId(1) + "\n");
  EXPECT_EQ(first.status, 0);
  EXPECT_FALSE(platform.files.contains(taskFileOf(nthId(1))));
  EXPECT_FALSE(platform.files.contains(*done.transcriptPath));
  EXPECT_FALSE(platform.files.contains(*done.summaryPath));
  EXPECT_FALSE(readTaskProgress(platform, done.id)) << "its progress file goes too";

  // Paths that are passed over are no error: both tasks are reported as removed and their records
  // go, while the files they named are checked below.
  for (const int n : {2, 3}) {
    const ToolRun run = testing::runTool(platform, {"--remove-task", nthId(n)});
    EXPECT_EQ(run.out, "REMOVED=" + nthId(n) + "\n") << run.err;
    EXPECT_EQ(run.status, 0);
    EXPECT_FALSE(platform.files.contains(taskFileOf(nthId(n))));
  }
  EXPECT_TRUE(platform.files.contains(elsewhere));
  EXPECT_TRUE(platform.files.contains(outputs + "/other.txt"));
  EXPECT_TRUE(platform.directories.contains(*gone.summaryPath));

  // Gone now: a second removal finds nothing.
  EXPECT_EQ(testing::runTool(platform, {"--remove-task", nthId(1)}).err, kNotFound);
}

TEST(RemoveTaskTest, RemovesEveryOutputTheWorkerCanMakeForTheTaskNotOnlyThoseItsRecordNames) {
  // The worker died between writing outputs and recording them, or a full
  // disk kept the record from naming them: the task ended without paths.
  FakePlatformServices platform;
  const std::string outputs = kContainer + "/CLITranscriptions/";
  // The record names no output, so the files below can be found only from the task's identifier.
  storeRecord(platform, taskRecord(nthId(1), CLIAsyncTaskStatus::failed));
  const std::string unrecorded[] = {nthId(1) + ".txt",  nthId(1) + "-summary.txt",  nthId(1) + ".md",
                                    nthId(1) + ".docx", nthId(1) + "-summary.docx", nthId(1) + ".segments.json"};
  // These names are the identifier with or without "-summary" and an extension, or with
  // ".segments.json". The record does not say which exist, so each form has to be tried.
  for (const std::string& name : unrecorded) platform.addFile(outputs + name, "words");
  // Another task's outputs, and names the worker never makes, stay.
  const std::string kept[] = {nthId(2) + ".txt", nthId(1) + ".txt.orig", "notes-" + nthId(1) + ".txt"};
  // Each name rules out a loose match. Taking all that starts with the identifier would delete the
  // ".txt.orig" file, taking all that contains it would delete the "notes-" file, and the first
  // belongs to task 2.
  for (const std::string& name : kept) platform.addFile(outputs + name, "mine");

  const ToolRun run = testing::runTool(platform, {"--remove-task", nthId(1)});
  EXPECT_EQ(run.out, "REMOVED=" + nthId(1) + "\n") << run.err;
  for (const std::string& name : unrecorded) EXPECT_FALSE(platform.files.contains(outputs + name)) << name;
  for (const std::string& name : kept) EXPECT_TRUE(platform.files.contains(outputs + name)) << name;
}

TEST(RemoveTaskTest, WhatCannotBeRemovedStays) {
  // Named by the record in each row, and made to resist removal in the last one, whose lambda
  // captures it by reference.
  const std::string transcript = kContainer + "/CLITranscriptions/" + nthId(1) + ".txt";
  struct Row {
    const char* name;
    CLIAsyncTaskStatus stored;
    std::function<void(FakePlatformServices&)> arrange;
    std::string err;
    // Tells the last two rows apart, since their error text is the same: the record stays if its
    // own removal fails, but is already gone if the transcript's fails.
    bool recordStays;
  };
  const Row rows[] = {
      {"unfinished",
       CLIAsyncTaskStatus::summarizing,
       {},
       "Error: TASK_NOT_FINISHED\nThe task is still summarizing; cancel it or wait for it to end first.\n",
       true},
      // Nothing of it goes: the record stays with every output it names.
      {"record refuses", CLIAsyncTaskStatus::succeeded,
       [&](auto& p) { p.removeFailures[taskFileOf(nthId(1))] = testing::fakeError(EACCES, "remove"); },
       "Error: TASK_REMOVE_FAILED\nfake failure of remove: Permission denied\n", true},
      // The record goes first, so that none is ever left naming an output
      // that is gone; the output that resists is left for the worker to
      // remove at its next start.
      {"output refuses", CLIAsyncTaskStatus::succeeded,
       [&](auto& p) { p.removeFailures[transcript] = testing::fakeError(EACCES, "remove"); },
       "Error: TASK_REMOVE_FAILED\nfake failure of remove: Permission denied\n", false},
  };
  for (const Row& row : rows) {
    FakePlatformServices platform;
    CLITaskSnapshot record = taskRecord(nthId(1), row.stored);
    record.transcriptPath = transcript;
    // The transcript really exists, so the checks can tell an output left alone from one that was
    // never there.
    platform.addFile(transcript, "words");
    storeRecord(platform, record);
    // Runs after the record and the transcript are stored, so the staged failures affect only the
    // removal.
    if (row.arrange) row.arrange(platform);
    const ToolRun run = testing::runTool(platform, {"--remove-task", nthId(1)});
    EXPECT_EQ(run.err, row.err) << row.name;
    EXPECT_EQ(run.out, "") << row.name;
    EXPECT_EQ(run.status, 1) << row.name;
    EXPECT_EQ(platform.files.contains(taskFileOf(nthId(1))), row.recordStays) << row.name;
    // Holds in all three rows for different reasons: the first two stop before any output is
    // touched, and in the last the transcript itself cannot be removed.
    EXPECT_TRUE(platform.files.contains(transcript)) << row.name;
    EXPECT_TRUE(platform.openDescriptors.empty()) << row.name;
  }
}

}  // namespace
}  // namespace bramble
