#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "model/task_lifecycle.h"
#include "platform/platform_services.h"

namespace bramble::app {

/// How far a task's outcome got on its way into the task's record: written
/// (`recorded`), refused because the record is no longer this worker's
/// (`declined`), or kept to be written again after a failed write
/// (`deferred`).
enum class OutcomeDelivery { recorded, declined, deferred };

/// A task's last word, to be written into its record.
struct FinalOutcome {
  /// The task file.
  std::string path;
  /// The transition that makes the record final; it refuses a record that
  /// is no longer this worker's.
  TaskChange change;
  /// Told how it went, on whichever thread that happens: once with
  /// `recorded` or `declined`, and before that with `deferred` and the
  /// error each time a write fails with a new error.
  std::function<void(OutcomeDelivery, const std::string& error)> told;
};

/// The outcomes of the worker's tasks on their way into the records. An
/// outcome is written at once (`changeTask`); when the write fails (a full
/// disk, say), it is kept and tried again, with pauses that grow from one
/// second to a minute, so that the record ends with the true outcome once the
/// write can be made. Thread-safe: the task threads hand outcomes in while the
/// dispatcher retries them.
class OutcomeQueue {
 public:
  explicit OutcomeQueue(PlatformServices& platform) : platform_(platform) {}

  /// Writes `outcome` into its task's record, or keeps it when the write
  /// fails (or the file is there but cannot be read).
  OutcomeDelivery record(FinalOutcome outcome);
  /// Tries again the kept outcomes whose pause is over (all of them with
  /// `all`).
  void retry(bool all = false);
  /// The number of outcomes kept.
  std::size_t pending() const;
  /// When the next retry is due, on the platform's monotonic clock.
  std::optional<MonotonicInstant> nextRetry() const;

 private:
  struct PendingOutcome {
    FinalOutcome outcome;
    MonotonicInstant due;
    std::chrono::seconds pause;
    std::string lastError;
  };
  /// One write of a kept outcome: how it settled, or none when it stays
  /// pending (with its next pause set).
  std::optional<OutcomeDelivery> attempt(PendingOutcome& pending);

  PlatformServices& platform_;
  mutable std::mutex mutex_;
  std::vector<PendingOutcome> pending_;
};

}  // namespace bramble::app
