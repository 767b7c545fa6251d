/*
 * Changes one stored task by reading its file, decoding it, applying a transition and writing the
 * outcome back. The version that takes a `TaskStoreLock` does the work, and the other acquires the
 * lock and passes it on. How far the change got is told by the result's kind, while a failed write
 * is returned as an error.
 */
#include "store/task_change.h"

#include "base/file_path.h"
#include "store/task_files.h"

namespace bramble {

Result<TaskChangeResult> changeTask(StoreSystem store, const std::string& path, const TaskChange& change,
                                    const TaskStoreLock& /*held*/) {
  using Kind = TaskChangeResult::Kind;
  TaskChangeResult result;
  // A fresh result has the kind `gone`, so returning it untouched reports a missing file.
  if (!store.files.fileExists(path)) return result;
  auto bytes = store.files.readFile(path, kTaskFileSizeLimit);
  if (!bytes) {
    // Gone between the two looks, or there and unreadable.
    if (!store.files.fileExists(path)) return result;
    result.kind = Kind::unreadable;
    result.error = std::move(bytes.error());
    return result;
  }
  // A record is read only under its own name: one copied under another
  // task's name would otherwise be changed as that task.
  const std::optional<Uuid> fileId = taskIdOfFileName(path::lastComponent(path));
  if (!fileId) {
    result.kind = Kind::undecodable;
    result.error = Error{std::string(kTaskStoreErrorDomain), static_cast<long>(TaskStoreErrorCode::misnamedTaskFile),
                         "The file " + path + " is not named after a task."};
    return result;
  }
  auto current = decodeTaskFile(*bytes, *fileId);
  if (!current) {
    result.kind = Kind::undecodable;
    result.error = std::move(current.error());
    return result;
  }
  // The transition sees the record just read under the lock, not a copy the caller loaded earlier,
  // so a change made in between is not overwritten.
  TaskTransition next = change(*current, store.clock.now());
  if (!next) {
    result.kind = Kind::refused;
    result.refusal = next.error();
    result.record = std::move(*current);
    return result;
  }
  // `written` is set only after this succeeds. The default argument keeps the file's modification
  // time, and with it the task's place in the queue.
  if (auto written = storeTaskRecord(store, path, *next); !written) {
    return std::unexpected(std::move(written.error()));
  }
  result.kind = Kind::written;
  result.record = std::move(*next);
  return result;
}

Result<TaskChangeResult> changeTask(StoreSystem store, const std::string& path, const TaskChange& change) {
  auto lock = TaskStoreLock::acquire(store);
  if (!lock) return std::unexpected(std::move(lock.error()));
  return changeTask(store, path, change, *lock);
}

}  // namespace bramble
