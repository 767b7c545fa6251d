#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/task_snapshot.h"
#include "platform/error.h"
#include "platform/platform_services.h"

namespace bramble::app {

/// A task file and the record it held when it was read.
struct StoredTask {
  std::string path;
  CLITaskSnapshot record;
};

/// The names of the regular files in a directory, in any order; an empty list
/// when it cannot be read. Injected so that the queue runs on the fake
/// platform in tests.
using DirectoryLister = std::function<std::vector<std::string>(const std::string& directory)>;

/// Lists a real directory (regular files only).
std::vector<std::string> listRegularFiles(const std::string& directory);

/// True for a task file's name: a UUID in its 36-character text form (either
/// letter case) followed by ".json". Everything else in the tasks directory
/// (the temporaries of atomic writes, stray files) is not a task.
bool isTaskFileName(std::string_view name);

/// Orders tasks oldest first: by `createdAt`, then by the identifier's text.
bool olderTask(const CLITaskSnapshot& a, const CLITaskSnapshot& b);

/// What `update` did with a task file.
enum class UpdateOutcome {
  written,
  /// The change was not made: the file is gone, no longer decodes, or the
  /// change function declined after seeing the current record (someone else
  /// changed the task meanwhile).
  declined,
};

/// The worker's side of the task store. Every read-modify-write takes the
/// store lock for that one step only, re-reads the file under it, and
/// writes the result atomically and durably with the task-file encoder.
class TaskQueue {
 public:
  TaskQueue(PlatformServices& platform, std::string workerId, DirectoryLister lister = listRegularFiles);

  const std::string& workerId() const { return workerId_; }

  /// Claims the oldest queued task: under one hold of the lock it reads every
  /// task file, picks the oldest queued record, and rewrites it as running with this worker's id, `startedAt` and
  /// `updatedAt`. None when nothing is queued. Files that cannot be read or
  /// decoded are passed over (and reported through `unreadable`).
  [[nodiscard]] Result<std::optional<StoredTask>> claimNext(std::vector<std::string>* unreadable = nullptr);

  /// Marks every task left running or summarizing as failed with
  /// "WORKER_INTERRUPTED". Called once at start, when this worker holds the
  /// single-instance lock, so no live worker can own those tasks. Returns the
  /// ids that were marked.
  [[nodiscard]] Result<std::vector<std::string>> failInterruptedTasks();

  /// True when a queued task waits. Caller holds the store lock.
  [[nodiscard]] Result<bool> anyQueuedLocked();

  /// Rewrites the task file at `path`: under the lock, reads the current
  /// record, lets `change` edit it (given the time of the change; returning
  /// false leaves the file alone), stamps `updatedAt` and writes it.
  [[nodiscard]] Result<UpdateOutcome> update(const std::string& path,
                                             const std::function<bool(CLITaskSnapshot&, Instant now)>& change);

  /// All task files with their records. Caller holds the store lock.
  [[nodiscard]] Result<std::vector<StoredTask>> readAllLocked(std::vector<std::string>* unreadable = nullptr);

 private:
  [[nodiscard]] Result<void> writeLocked(const std::string& path, const CLITaskSnapshot& record);

  PlatformServices& platform_;
  std::string workerId_;
  DirectoryLister lister_;
};

}  // namespace bramble::app
