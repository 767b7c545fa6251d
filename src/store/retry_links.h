#pragma once

#include <string>

#include "base/error.h"
#include "base/uuid.h"
#include "model/task_snapshot.h"
#include "store/store_system.h"

namespace bramble {

/// Where the store notes which task retries which: "CLIRetries/<ID>.retry"
/// in the container names the task that a retry of task <ID> made. It lives
/// outside "CLITasks" so that a task file keeps exactly its record.
inline constexpr std::string_view kRetriesDirectoryName = "CLIRetries";

/// The task that retries `original`.
struct RetryTask {
  CLITaskSnapshot record;
  /// True when this call made it; false when an earlier retry's task is
  /// still queued, being worked on, or has succeeded, and is given instead.
  bool made = false;
};

/// The task that retries `original`, in one hold of the store lock (taken
/// here; the caller must not hold it): the task that an earlier retry of it
/// made while that one is still queued, running, summarizing or succeeded,
/// so that two retries at once make one task; otherwise a new queued task
/// (as `createTask` makes it, from the given request), noted as the retry
/// of `original`. When the note cannot be written the new task goes again
/// and the error is returned.
[[nodiscard]] Result<RetryTask> createRetryTask(StoreSystem store, const Uuid& original, const std::string& audioPath,
                                                const std::string& language, CLIOutputFormat outputFormat,
                                                bool summarize);

/// Removes the note of which task retries `original`, if there is one. The
/// caller holds the store lock.
void removeRetryLink(StoreSystem store, const Uuid& original);

}  // namespace bramble
