/*
 * Computes a task's next record as a value: a transition takes the current record by const
 * reference, copies it and changes the copy, so a refusal leaves the caller's record as it was.
 * Nothing is stored and no clock is read, as the moment comes in as `now`. The status is checked
 * before the copy is made. Changes made by a working worker share one ownership check, and both
 * ways to fail share one helper, so they set and clear the same fields.
 */
#include "model/task_lifecycle.h"

#include <utility>

namespace bramble {
namespace {

/// The refusal, if any, of a change that only the worker `workerId` may make.
std::optional<TransitionRefusal> refusedUnlessWorkedOnBy(const CLITaskSnapshot& record, std::string_view workerId) {
  // Must come before the ownership check: `ownedBy` is false for an ended task too, so a worker
  // that reports on its own cancelled task would otherwise be told notWorkedOnByThisWorker.
  if (hasEnded(record.status)) return TransitionRefusal::alreadyEnded;
  if (!ownedBy(record, workerId)) return TransitionRefusal::notWorkedOnByThisWorker;
  return std::nullopt;
}

/// `record` failed at `now` with `errorCode` and `errorDetail`. A task that
/// did not succeed keeps no outputs, so it names none.
CLITaskSnapshot failed(const CLITaskSnapshot& record, std::string errorCode, std::string errorDetail, Instant now) {
  CLITaskSnapshot next = record;
  next.status = CLIAsyncTaskStatus::failed;
  next.errorCode = std::move(errorCode);
  next.errorDetail = std::move(errorDetail);
  // Clears what `beginSummary` may have stored; `workerId` and `startedAt` stay as copied.
  next.transcriptPath.reset();
  next.summaryPath.reset();
  next.finishedAt = now;
  next.updatedAt = now;
  return next;
}

}  // namespace

bool ownedBy(const CLITaskSnapshot& record, std::string_view workerId) {
  // An absent `workerId` compares unequal to any text, even an empty one, so a record that names
  // no worker is owned by nobody.
  return isBeingWorkedOn(record.status) && record.workerId == workerId;
}

CLITaskSnapshot queuedTask(const Uuid& id, std::string audioPath, std::string language, CLIOutputFormat outputFormat,
                           bool summarize, Instant now) {
  CLITaskSnapshot record;
  record.id = id;
  record.audioPath = std::move(audioPath);
  record.language = std::move(language);
  record.outputFormat = std::string(outputFormatText(outputFormat));
  record.summarize = summarize;
  record.status = CLIAsyncTaskStatus::queued;
  record.createdAt = now;
  record.updatedAt = now;
  return record;
}

TaskTransition claimTask(const CLITaskSnapshot& record, std::string_view workerId, Instant now) {
  if (hasEnded(record.status)) return std::unexpected(TransitionRefusal::alreadyEnded);
  // A running task is refused even when the same worker claims it again, so `startedAt` is not
  // moved by a second claim.
  if (record.status != CLIAsyncTaskStatus::queued) return std::unexpected(TransitionRefusal::notQueued);
  CLITaskSnapshot next = record;
  next.status = CLIAsyncTaskStatus::running;
  next.workerId = std::string(workerId);
  next.startedAt = now;
  next.updatedAt = now;
  return next;
}

TaskTransition beginSummary(const CLITaskSnapshot& record, std::string_view workerId, std::string transcriptPath,
                            Instant now) {
  if (auto refused = refusedUnlessWorkedOnBy(record, workerId)) return std::unexpected(*refused);
  CLITaskSnapshot next = record;
  next.status = CLIAsyncTaskStatus::summarizing;
  next.transcriptPath = std::move(transcriptPath);
  next.updatedAt = now;
  return next;
}

TaskTransition succeedTask(const CLITaskSnapshot& record, std::string_view workerId, std::string transcriptPath,
                           std::optional<std::string> summaryPath, Instant now) {
  // Running and summarizing both pass, so a task without a summary can succeed straight from
  // running.
  if (auto refused = refusedUnlessWorkedOnBy(record, workerId)) return std::unexpected(*refused);
  CLITaskSnapshot next = record;
  next.status = CLIAsyncTaskStatus::succeeded;
  next.transcriptPath = std::move(transcriptPath);
  // An absent `summaryPath` overwrites too, leaving the field absent.
  next.summaryPath = std::move(summaryPath);
  next.errorCode.reset();
  next.errorDetail.reset();
  next.finishedAt = now;
  next.updatedAt = now;
  return next;
}

TaskTransition failTask(const CLITaskSnapshot& record, std::string_view workerId, std::string errorCode,
                        std::string errorDetail, Instant now) {
  if (auto refused = refusedUnlessWorkedOnBy(record, workerId)) return std::unexpected(*refused);
  return failed(record, std::move(errorCode), std::move(errorDetail), now);
}

TaskTransition cancelTask(const CLITaskSnapshot& record, Instant now) {
  if (hasEnded(record.status)) return std::unexpected(TransitionRefusal::alreadyEnded);
  CLITaskSnapshot next = record;
  // `workerId` stays in the record, yet `ownedBy` turns false because it also looks at the status;
  // the worker's next transition gets alreadyEnded.
  next.status = CLIAsyncTaskStatus::cancelled;
  next.finishedAt = now;
  next.updatedAt = now;
  return next;
}

TaskTransition interruptTask(const CLITaskSnapshot& record, const std::optional<std::string>& goneWorker, Instant now) {
  if (hasEnded(record.status)) return std::unexpected(TransitionRefusal::alreadyEnded);
  // Compares two optionals: absent matches absent, so a running record that names no worker can be
  // interrupted, while "A" against "B" or against absent is refused.
  if (!isBeingWorkedOn(record.status) || record.workerId != goneWorker) {
    return std::unexpected(TransitionRefusal::notWorkedOnByThisWorker);
  }
  return failed(
      record, std::string(kWorkerInterruptedCode),
      "The worker " + record.workerId.value_or("an unknown worker") + " stopped before it finished this task.", now);
}

}  // namespace bramble
