#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/instant.h"
#include "base/uuid.h"
#include "model/task_snapshot.h"

namespace bramble {

/// The ways a task's record may change, and the only code that changes its
/// status. A task is enqueued as queued; a worker claims it (running), may
/// move it to summarizing, and ends it as succeeded or failed; the tool may
/// cancel it at any point before it ends; a worker that finds a task left
/// running by a worker that is gone ends it as failed (interrupted). An ended
/// task never changes again.
///
/// Each transition takes the current record and returns the new one, with
/// every field that the change sets (status, worker, timestamps, outputs,
/// error fields), or says why the record does not allow it. Writers store
/// what a transition returns and set no field of a record themselves.

/// Why a transition was refused. An ended task is refused as ended by every
/// transition, before anything else is looked at.
enum class TransitionRefusal {
  /// Only a queued task can be claimed.
  notQueued,
  /// The task is not being worked on by the worker named: another worker
  /// has it, or nobody has claimed it yet.
  notWorkedOnByThisWorker,
  /// The task has ended; an ended task never changes.
  alreadyEnded,
};

/// The record after a transition, or why the transition was refused.
using TaskTransition = std::expected<CLITaskSnapshot, TransitionRefusal>;

/// A transition with its arguments bound, waiting for the record as it is
/// now and the moment of the change: what the store's one change operation
/// applies (`changeTask`, store/task_change.h), which writes what it returns.
using TaskChange = std::function<TaskTransition(const CLITaskSnapshot& current, Instant now)>;

/// The code of a task ended because the worker that ran it went away.
inline constexpr std::string_view kWorkerInterruptedCode = "WORKER_INTERRUPTED";

/// True while a worker works on a task in `status`: running or summarizing.
constexpr bool isBeingWorkedOn(CLIAsyncTaskStatus status) {
  return status == CLIAsyncTaskStatus::running || status == CLIAsyncTaskStatus::summarizing;
}

/// True when a task in `status` may be retried (enqueued again as a new task
/// with the same request): it failed or was cancelled.
constexpr bool isRetryable(CLIAsyncTaskStatus status) {
  return status == CLIAsyncTaskStatus::failed || status == CLIAsyncTaskStatus::cancelled;
}

/// True while `record` is being worked on by the worker `workerId`.
bool ownedBy(const CLITaskSnapshot& record, std::string_view workerId);

/// A new task as the tool enqueues it: queued, created and updated at `now`,
/// every field that later states fill left absent.
CLITaskSnapshot queuedTask(const Uuid& id, std::string audioPath, std::string language, CLIOutputFormat outputFormat,
                           bool summarize, Instant now);

/// Claim: a queued task becomes running, worked on by `workerId` since `now`.
[[nodiscard]] TaskTransition claimTask(const CLITaskSnapshot& record, std::string_view workerId, Instant now);

/// The transcript is written and the summary is under way: a task that
/// `workerId` works on becomes summarizing and names `transcriptPath`.
[[nodiscard]] TaskTransition beginSummary(const CLITaskSnapshot& record, std::string_view workerId,
                                          std::string transcriptPath, Instant now);

/// A task that `workerId` works on succeeds with its outputs; any error
/// fields go.
[[nodiscard]] TaskTransition succeedTask(const CLITaskSnapshot& record, std::string_view workerId,
                                         std::string transcriptPath, std::optional<std::string> summaryPath,
                                         Instant now);

/// A task that `workerId` works on fails with `errorCode` and `errorDetail`
/// (one line). It names no outputs: those of a task that did not succeed do
/// not outlive it, so a transcript already named is named no more.
[[nodiscard]] TaskTransition failTask(const CLITaskSnapshot& record, std::string_view workerId, std::string errorCode,
                                      std::string errorDetail, Instant now);

/// Cancel: a task that has not ended becomes cancelled, finished at `now`.
/// A worker that runs it finds it no longer its own and stops.
[[nodiscard]] TaskTransition cancelTask(const CLITaskSnapshot& record, Instant now);

/// A task that the worker `goneWorker` (as the record named it when it was
/// found, absent when it named none) left running or summarizing fails with
/// `kWorkerInterruptedCode`, naming no outputs (as `failTask`). Refused when
/// the record has changed since: it ended, or another worker has it.
[[nodiscard]] TaskTransition interruptTask(const CLITaskSnapshot& record, const std::optional<std::string>& goneWorker,
                                           Instant now);

}  // namespace bramble
