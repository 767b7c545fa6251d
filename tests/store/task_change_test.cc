/*
 * Runs changeTask on a fake machine whose files, time stamps, locks and failures the tests set up
 * and inspect. Each test puts a record, or something else, at a task's path and passes `succeed`
 * as the transition, which changeTask applies to what it finds there. The result is either a value
 * whose kind says what became of the change, or an error when the write itself fails. After each
 * call the tests check that the lock is free again and what the file now holds.
 */
#include "store/task_change.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>

#include "model/task_json.h"
#include "model/task_lifecycle.h"
#include "store/store_system.h"
#include "store/task_files.h"
#include "support/fake_roles.h"
#include "support/task_records.h"

namespace bramble {
namespace {

using Kind = TaskChangeResult::Kind;
using testing::FakeMachine;
using testing::FakeStoreRoles;

const std::string kTasks = std::string(FakeMachine::kContainer) + "/CLITasks";
const std::string kA = testing::nthId(1);
const std::string kB = testing::nthId(2);

/// The store is handed only its roles of the fake machine.
StoreSystem storeOf(FakeStoreRoles& roles) { return {roles.files, roles.locks, roles.clock}; }

/// The worker "host:1" finishing its task (see `testing::taskRecord`).
TaskTransition succeed(const CLITaskSnapshot& current, Instant now) {
  return succeedTask(current, "host:1", "/out/a.txt", std::nullopt, now);
}

class TaskChangeTest : public ::testing::Test {
 protected:
  TaskChangeTest() {
    machine.addDirectory(kTasks);
    // This reading reaches the transition as its `now`. It is set by hand, so a test can work out
    // the expected record in advance.
    machine.wallClock = testing::kMorning + std::chrono::hours(1);
  }
  static std::string path(const std::string& id) { return kTasks + "/" + id + ".json"; }
  void store(const std::string& file, const CLITaskSnapshot& record) {
    machine.addFile(file, *makeTaskFileEncoder().encode(record));
  }

  // `machine` refers to a member of `roles`, so `roles` has to be declared, and thus built, first.
  FakeStoreRoles roles;
  FakeMachine& machine = roles.machine;
};

TEST_F(TaskChangeTest, WritesWhatTheTransitionReturnsUnderTheLockAndKeepsTheEnqueueTime) {
  const CLITaskSnapshot running = testing::taskRecord(kA, CLIAsyncTaskStatus::running);
  store(path(kA), running);
  // The file's modification time serves as the enqueue time. It is read before the change because
  // rewriting a file would normally move it.
  const std::int64_t enqueuedNs = machine.stamps.at(path(kA)).modifiedNs;
  // Made with the same transition and clock reading that changeTask will use, so whole records can
  // be compared.
  TaskTransition expected = succeed(running, machine.wallClock);
  ASSERT_TRUE(expected);

  auto changed = changeTask(storeOf(roles), path(kA), succeed);
  ASSERT_TRUE(changed) << changed.error().description;
  EXPECT_EQ(changed->kind, Kind::written);
  EXPECT_EQ(changed->record, *expected);
  // Exactly the transition's record: the store sets no field of its own.
  EXPECT_EQ(*decodeTaskRecord(machine.files.at(path(kA))), *expected);
  EXPECT_EQ(machine.stamps.at(path(kA)).modifiedNs, enqueuedNs);
  EXPECT_FALSE(machine.lockHeld());
  EXPECT_TRUE(machine.openDescriptors.empty());
}

/// What is at the path when the change comes, and what it must do.
struct Case {
  const char* name;
  // Gets the path of kA's file, whatever it then puts there; leaving it empty is a case too.
  std::function<void(FakeMachine&, const std::string& file)> arrange;
  Kind kind;
};

// None of these cases is an error of the call: each returns a value whose kind tells why nothing
// was written.
TEST_F(TaskChangeTest, ReadsTheFileAsItIsNowAndLeavesItAloneUnlessTheTransitionAllowsTheChange) {
  const Case cases[] = {
      // Someone else cancelled the task while the worker transcribed.
      {"CancelledMeanwhile",
       [](FakeMachine& fake, const std::string& file) {
         fake.addFile(file, *makeTaskFileEncoder().encode(testing::taskRecord(kA, CLIAsyncTaskStatus::cancelled)));
       },
       Kind::refused},
      // Removed: a change does not bring it back.
      {"Removed", [](FakeMachine&, const std::string&) {}, Kind::gone},
      // kA's file holds kB's record: changing it would change kB as kA.
      {"AnotherTasksRecord",
       [](FakeMachine& fake, const std::string& file) {
         fake.addFile(file, *makeTaskFileEncoder().encode(testing::taskRecord(kB, CLIAsyncTaskStatus::running)));
       },
       Kind::undecodable},
      {"Damaged", [](FakeMachine& fake, const std::string& file) { fake.addFile(file, "{\"id\":"); },
       Kind::undecodable},
      {"CannotBeRead",
       [](FakeMachine& fake, const std::string& file) {
         // The record itself could be changed, so the read failure alone decides the outcome.
         fake.addFile(file, *makeTaskFileEncoder().encode(testing::taskRecord(kA, CLIAsyncTaskStatus::running)));
         fake.readFailures[file] = testing::fakeError(EIO, "read");
       },
       Kind::unreadable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A machine for each case, so that files and planned failures do not carry over to the next.
    // The fixture's own is not used here.
    FakeStoreRoles caseRoles;
    FakeMachine& fake = caseRoles.machine;
    fake.addDirectory(kTasks);
    c.arrange(fake, path(kA));
    // No value stands for a missing file, which keeps it apart from an empty one. For the removed
    // task, comparing before and after thus shows that the change did not create the file anew.
    const auto fileOf = [&fake]() -> std::optional<std::string> {
      const auto file = fake.files.find(path(kA));
      return file == fake.files.end() ? std::nullopt : std::optional(file->second);
    };
    const std::optional<std::string> before = fileOf();
    auto changed = changeTask(storeOf(caseRoles), path(kA), succeed);
    ASSERT_TRUE(changed) << changed.error().description;
    EXPECT_EQ(changed->kind, c.kind);
    // A refusal comes with a record, unreadable and undecodable come with an error, and gone has
    // neither. Callers can tell from the kind which field may be read.
    EXPECT_EQ(changed->record.has_value(), c.kind == Kind::refused);
    EXPECT_EQ(changed->error.has_value(), c.kind == Kind::unreadable || c.kind == Kind::undecodable);
    EXPECT_EQ(fileOf(), before);
    EXPECT_FALSE(fake.lockHeld());
  }
}

// A failed write, unlike the outcomes above, leaves no result at all. The lock has to be let go on
// this path as well, and the old bytes must survive whole.
TEST_F(TaskChangeTest, AFailedWriteIsAnErrorAndLeavesTheRecordAsItWas) {
  store(path(kA), testing::taskRecord(kA, CLIAsyncTaskStatus::running));
  const std::string before = machine.files.at(path(kA));
  machine.writeFailures[path(kA)] = testing::fakeError(ENOSPC, "write");
  auto changed = changeTask(storeOf(roles), path(kA), succeed);
  ASSERT_FALSE(changed);
  EXPECT_EQ(machine.files.at(path(kA)), before);
  EXPECT_FALSE(machine.lockHeld());
}

}  // namespace
}  // namespace bramble
