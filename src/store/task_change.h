#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "model/task_lifecycle.h"
#include "model/task_snapshot.h"
#include "store/container.h"
#include "store/store_system.h"

namespace bramble {

/// What `changeTask` did with a task file.
struct TaskChangeResult {
  enum class Kind {
    /// The record the transition returned was written.
    written,
    /// The transition refused the record as it was read; nothing written.
    refused,
    /// No file at the path: the task is gone.
    gone,
    /// The file is there but could not be read; `error` says why.
    unreadable,
    /// The file was read but does not decode as the record of the task its
    /// name stands for (see `decodeTaskFile`); `error` says why.
    undecodable,
  };
  Kind kind = Kind::gone;
  /// `written`: the record written; `refused`: the record as read.
  std::optional<CLITaskSnapshot> record;
  /// `refused`: why.
  std::optional<TransitionRefusal> refusal;
  /// `unreadable`, `undecodable`: why.
  std::optional<Error> error;
};

/// The one way a stored task changes: with the store lock held (`held`),
/// reads the task file at `path` as it is now, applies `change` (a
/// transition of model/task_lifecycle.h) to it at the platform's current
/// time, and writes what the transition returns, atomically and durably,
/// keeping the file's modification time. Nothing else is set: the
/// transition returns every field the change sets. Errors: the write only;
/// a file that is gone, cannot be read or does not decode is told in the
/// result, for the caller to judge.
[[nodiscard]] Result<TaskChangeResult> changeTask(StoreSystem store, const std::string& path, const TaskChange& change,
                                                  const TaskStoreLock& held);

/// The same, taking the store lock for this one change. Errors: also taking
/// the lock.
[[nodiscard]] Result<TaskChangeResult> changeTask(StoreSystem store, const std::string& path, const TaskChange& change);

}  // namespace bramble
