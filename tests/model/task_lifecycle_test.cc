/*
 * Checks the rules by which a task record moves from one status to the next. Each row of a table
 * names a starting status, the worker on the record, a step to ask for, and either the expected
 * change or the expected refusal. The parameterized test builds the starting record, takes the
 * step, and compares the whole resulting record with the starting one after the row's change. A
 * separate test runs the ownership check over its own small table. Time is passed in as fixed
 * instants, so results do not depend on the clock.
 */
#include "model/task_lifecycle.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace bramble {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kMe = "host:42";
const std::string kOther = "host:43";
const Instant kCreated = std::chrono::sys_days{std::chrono::year{2024} / 3 / 5} + 14h;
// Start and present differ on purpose: with 14:00:10 here and 14:01:30 for kNow, a step that
// wrongly rewrote the start would show up in the comparison.
const Instant kStarted = kCreated + 10s;
const Instant kNow = kCreated + 90s;

// The two variants exist for the optional arguments: success with no summary path, and an
// interruption with no worker name.
enum class Step { claim, summary, succeed, succeedWithoutSummary, fail, cancel, interrupt, interruptUnnamed };

/// Asks for `step` on `record` as worker kMe; an interruption names kOther as
/// the worker that went away (or none).
TaskTransition take(Step step, const CLITaskSnapshot& record) {
  // No default label, so compilers that check enum switches can point out a newly added step; the
  // return after the switch covers values outside the enumerators.
  switch (step) {
    case Step::claim:
      return claimTask(record, kMe, kNow);
    case Step::summary:
      return beginSummary(record, kMe, "/out/T.txt", kNow);
    case Step::succeed:
      return succeedTask(record, kMe, "/out/T.txt", "/out/T-summary.txt", kNow);
    case Step::succeedWithoutSummary:
      return succeedTask(record, kMe, "/out/T.txt", std::nullopt, kNow);
    case Step::fail:
      return failTask(record, kMe, "AUDIO_MISSING", "The audio file is gone.", kNow);
    case Step::cancel:
      return cancelTask(record, kNow);
    case Step::interrupt:
      return interruptTask(record, kOther, kNow);
    case Step::interruptUnnamed:
      return interruptTask(record, std::nullopt, kNow);
  }
  return std::unexpected(TransitionRefusal::alreadyEnded);
}

/// A record in `status`, as the earlier states left it: a claimed one names
/// `worker` and its start, a summarizing one its transcript, an ended one
/// its end.
CLITaskSnapshot recordIn(CLIAsyncTaskStatus status, std::optional<std::string> worker) {
  CLITaskSnapshot record = queuedTask(Uuid{}, "/audio/a.wav", "en", CLIOutputFormat::md, true, kCreated);
  // The status is set directly rather than reached through the transition functions, so a row
  // depends only on the step it tests. It also permits combinations such as a running record with
  // no worker.
  record.status = status;
  record.workerId = std::move(worker);
  // Goes by status alone: a cancelled record gets a start even when the row names no worker.
  if (status != CLIAsyncTaskStatus::queued) record.startedAt = kStarted;
  if (status == CLIAsyncTaskStatus::summarizing) record.transcriptPath = "/out/T.txt";
  if (hasEnded(status)) record.finishedAt = kStarted;
  return record;
}

// An aggregate, filled by position in the table. Allowed rows leave out the last field and so get
// no refusal; refused rows pass {} for the change, which leaves an empty function that must not be
// called.
struct TransitionCase {
  std::string name;
  CLIAsyncTaskStatus from;
  std::optional<std::string> worker;
  Step step;
  /// Allowed: how the record changes. Refused: empty, and `refusal` says why.
  std::function<void(CLITaskSnapshot&)> change;
  std::optional<TransitionRefusal> refusal = std::nullopt;
};

// Shared by every allowed step that ends a task. The start and the worker are left alone, so the
// expected record still says who worked on it and since when.
void ended(CLITaskSnapshot& r, CLIAsyncTaskStatus status) {
  r.status = status;
  r.finishedAt = kNow;
  r.updatedAt = kNow;
}

const auto toSucceeded = [](CLITaskSnapshot& r) {
  ended(r, CLIAsyncTaskStatus::succeeded);
  r.transcriptPath = "/out/T.txt";
  r.summaryPath = "/out/T-summary.txt";
};
// Serves both running and summarizing starts: the reset clears "/out/T.txt" from a summarizing
// record and does nothing to a running one, which has no transcript yet.
const auto toFailed = [](CLITaskSnapshot& r) {
  ended(r, CLIAsyncTaskStatus::failed);
  r.errorCode = "AUDIO_MISSING";
  r.errorDetail = "The audio file is gone.";
  r.transcriptPath.reset();
};
// Unlike the failure changes, this leaves the transcript path alone, so CancelSummarizing expects
// "/out/T.txt" to remain on the record.
const auto toCancelled = [](CLITaskSnapshot& r) { ended(r, CLIAsyncTaskStatus::cancelled); };
const auto toInterrupted = [](CLITaskSnapshot& r) {
  ended(r, CLIAsyncTaskStatus::failed);
  r.errorCode = "WORKER_INTERRUPTED";
  // The name in the text is the value of kOther, which take() passes for Step::interrupt; changing
  // one means changing the other.
  r.errorDetail = "The worker host:43 stopped before it finished this task.";
  r.transcriptPath.reset();
};

using enum CLIAsyncTaskStatus;
using enum TransitionRefusal;
// A std::string copy is needed because a string_view does not convert implicitly to the optional
// string in a table row. It must stay above kCases, since globals in one source file are
// initialized in order of definition and the rows copy it.
const std::string me(kMe);

const TransitionCase kCases[] = {
    // Claim: only a queued task, and whatever worker it names is replaced.
    {"ClaimQueued", queued, std::nullopt, Step::claim,
     [](CLITaskSnapshot& r) {
       r.status = running;
       r.workerId = me;
       r.startedAt = kNow;
       r.updatedAt = kNow;
     }},
    {"ClaimRunning", running, kOther, Step::claim, {}, notQueued},
    {"ClaimOwnRunning", running, me, Step::claim, {}, notQueued},
    {"ClaimSummarizing", summarizing, kOther, Step::claim, {}, notQueued},
    {"ClaimSucceeded", succeeded, me, Step::claim, {}, alreadyEnded},
    {"ClaimCancelled", cancelled, std::nullopt, Step::claim, {}, alreadyEnded},

    // Summary: only by the worker on the task; the transcript is named
    // already, the start stays.
    {"SummaryOwnRunning", running, me, Step::summary,
     [](CLITaskSnapshot& r) {
       // startedAt is not touched here, so the test expects it to remain 14:00:10 while updatedAt
       // becomes 14:01:30.
       r.status = summarizing;
       r.transcriptPath = "/out/T.txt";
       r.updatedAt = kNow;
     }},
    {"SummaryOtherRunning", running, kOther, Step::summary, {}, notWorkedOnByThisWorker},
    {"SummaryQueuedNamingMe", queued, me, Step::summary, {}, notWorkedOnByThisWorker},
    {"SummaryCancelled", cancelled, me, Step::summary, {}, alreadyEnded},

    // Success: from running or summarizing, by the worker on it.
    {"SucceedOwnRunning", running, me, Step::succeed, toSucceeded},
    {"SucceedOwnSummarizing", summarizing, me, Step::succeed, toSucceeded},
    {"SucceedWithoutSummaryLeavesNoSummaryPath", running, me, Step::succeedWithoutSummary,
     [](CLITaskSnapshot& r) {
       ended(r, succeeded);
       r.transcriptPath = "/out/T.txt";
     }},
    {"SucceedOtherRunning", running, kOther, Step::succeed, {}, notWorkedOnByThisWorker},
    {"SucceedUnclaimed", running, std::nullopt, Step::succeed, {}, notWorkedOnByThisWorker},
    {"SucceedQueued", queued, std::nullopt, Step::succeed, {}, notWorkedOnByThisWorker},
    {"SucceedCancelledWhileRunning", cancelled, me, Step::succeed, {}, alreadyEnded},
    {"SucceedTwice", succeeded, me, Step::succeed, {}, alreadyEnded},

    // Failure: as success; a summarizing task names its transcript no more
    // (outputs of a task that did not succeed go with it).
    {"FailOwnRunning", running, me, Step::fail, toFailed},
    {"FailOwnSummarizing", summarizing, me, Step::fail, toFailed},
    {"FailOtherSummarizing", summarizing, kOther, Step::fail, {}, notWorkedOnByThisWorker},
    {"FailCancelled", cancelled, me, Step::fail, {}, alreadyEnded},
    {"FailFailed", failed, me, Step::fail, {}, alreadyEnded},

    // Cancel: anything that has not ended, whoever works on it.
    {"CancelQueued", queued, std::nullopt, Step::cancel, toCancelled},
    {"CancelOtherRunning", running, kOther, Step::cancel, toCancelled},
    {"CancelSummarizing", summarizing, me, Step::cancel, toCancelled},
    {"CancelSucceeded", succeeded, me, Step::cancel, {}, alreadyEnded},
    {"CancelFailed", failed, me, Step::cancel, {}, alreadyEnded},
    {"CancelCancelled", cancelled, std::nullopt, Step::cancel, {}, alreadyEnded},

    // Interruption: a task still worked on by the worker that went away.
    {"InterruptRunning", running, kOther, Step::interrupt, toInterrupted},
    {"InterruptSummarizing", summarizing, kOther, Step::interrupt, toInterrupted},
    {"InterruptRunningWithoutWorker", running, std::nullopt, Step::interruptUnnamed,
     [](CLITaskSnapshot& r) {
       // Neither the record nor the request names a worker here, and that counts as a match;
       // InterruptNamedWorkerNowNamesOne covers a named record with an unnamed request.
       ended(r, failed);
       r.errorCode = "WORKER_INTERRUPTED";
       r.errorDetail = "The worker an unknown worker stopped before it finished this task.";
     }},
    {"InterruptTakenOverMeanwhile", running, me, Step::interrupt, {}, notWorkedOnByThisWorker},
    {"InterruptNamedWorkerNowNamesOne", running, kOther, Step::interruptUnnamed, {}, notWorkedOnByThisWorker},
    {"InterruptQueuedNamingGoneWorker", queued, kOther, Step::interrupt, {}, notWorkedOnByThisWorker},
    {"InterruptCancelledMeanwhile", cancelled, kOther, Step::interrupt, {}, alreadyEnded},
};

class TaskTransitionTest : public testing::TestWithParam<TransitionCase> {};

TEST_P(TaskTransitionTest, GivesTheNextRecordOrRefuses) {
  const TransitionCase& c = GetParam();
  const CLITaskSnapshot before = recordIn(c.from, c.worker);
  const TaskTransition after = take(c.step, before);
  // Refused rows must return before the change is applied, because theirs is empty and calling it
  // would throw.
  if (c.refusal) {
    // The streamed text is evaluated only when the assertion fails, so the status is read only if
    // a record is present. ASSERT also leaves the test at that point, which keeps error() below
    // from being called on a success.
    ASSERT_FALSE(after.has_value()) << "allowed, to " << statusText(after->status);
    EXPECT_EQ(after.error(), *c.refusal);
    return;
  }
  ASSERT_TRUE(after.has_value()) << "refused: " << static_cast<int>(after.error());
  // Every other field, the identity and the creation time above all, stays.
  CLITaskSnapshot expected = before;
  c.change(expected);
  // Comparing whole records also catches a step that alters a field its row does not mention.
  EXPECT_EQ(*after, expected);
}

// The row's name becomes the last part of the test name, as in
// Lifecycle/TaskTransitionTest.GivesTheNextRecordOrRefuses/ClaimQueued, so names must be unique
// and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Lifecycle, TaskTransitionTest, testing::ValuesIn(kCases),
                         [](const auto& info) { return info.param.name; });

TEST(TaskWorkedOnBy, OnlyARunningOrSummarizingRecordNamingTheWorker) {
  struct Case {
    CLIAsyncTaskStatus status;
    std::optional<std::string> worker;
    bool mine;
  };
  // Both conditions are varied separately: kMe under each of the six statuses, then the two active
  // statuses with another worker. An empty name and a missing one must both count as not mine.
  const Case cases[] = {
      {queued, me, false},      {running, me, true},
      {summarizing, me, true},  {succeeded, me, false},
      {failed, me, false},      {cancelled, me, false},
      {running, kOther, false}, {summarizing, kOther, false},
      {running, "", false},     {running, std::nullopt, false},
  };
  for (const Case& c : cases) {
    // EXPECT rather than ASSERT lets the loop go on after a mismatch, and the message tells which
    // combination failed.
    EXPECT_EQ(ownedBy(recordIn(c.status, c.worker), kMe), c.mine)
        << statusText(c.status) << " by " << c.worker.value_or("nobody");
  }
}

}  // namespace
}  // namespace bramble
