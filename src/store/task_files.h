#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "model/task_snapshot.h"
#include "store/store_system.h"

namespace bramble {

/// The most a task file may hold. A real record is a few hundred bytes (paths
/// and an error detail make up most of it), so 1 MiB is far above any real
/// one; a larger file is damage or a plant (a huge sparse file, a link to an
/// endless device) and is refused as unreadable without reading it, rather
/// than holding the store lock while it is read or running out of memory.
inline constexpr std::size_t kTaskFileSizeLimit = 1024 * 1024;

/// The task file's path for `id`: "<container>/CLITasks/<ID>.json", the name
/// always made from the identifier value in upper case.
std::string taskFilePath(const std::string& tasksDirectory, const Uuid& id);

/// The task identifier a task file's name stands for: "<ID>.json" with the
/// identifier in either letter case. None for any other name.
std::optional<Uuid> taskIdOfFileName(std::string_view name);

/// Domain of the store's own refusals of a task file.
inline constexpr std::string_view kTaskStoreErrorDomain = "BrambleCLI.TaskStore";
enum class TaskStoreErrorCode : long {
  /// The record in a task file is another task's.
  misnamedTaskFile = 1,
};

/// The record of the task file named after `fileId`, from the file's bytes:
/// decoded, then refused unless its `id` is `fileId`. A record copied under
/// another task's name would otherwise be taken for that task: the worker
/// would write over the other task's outputs and a removal would delete
/// them. Errors: the decoder's, unchanged, or `misnamedTaskFile`.
[[nodiscard]] Result<CLITaskSnapshot> decodeTaskFile(std::string_view bytes, const Uuid& fileId);

/// Encodes `record` in the task-file form and writes it to `path` atomically
/// and durably. By default the file keeps the modification time of the file
/// it replaces: that time is when the task was enqueued, and the queue order
/// rests on it (see `TaskOrderKey`). The caller holds the store lock. This is
/// the one writer of task files, for the tool and the worker alike.
[[nodiscard]] Result<void> storeTaskRecord(StoreSystem store, const std::string& path, const CLITaskSnapshot& record,
                                           KeepModificationTime keep = KeepModificationTime::yes);

/// Where a task stands in the queue. The record's `createdAt` holds whole
/// seconds only, so tasks enqueued within one second are told apart by their
/// file's modification time, which every rewrite keeps; the identifier
/// settles what is still equal (files written by another program).
struct TaskOrderKey {
  Instant createdAt;
  std::int64_t enqueuedNs = 0;
  Uuid id;
};

/// True when `a` was enqueued before `b`.
bool enqueuedBefore(const TaskOrderKey& a, const TaskOrderKey& b);

/// Stores a new queued task and returns it. Takes the store lock itself (the
/// caller must not hold it), makes "CLIInbox" and "CLITranscriptions", then
/// writes "CLITasks/<ID>.json" atomically. On error no task file exists under
/// the new name; directories made before stay.
[[nodiscard]] Result<CLITaskSnapshot> createTask(StoreSystem store, const std::string& audioPath,
                                                 const std::string& language, CLIOutputFormat outputFormat,
                                                 bool summarize);

/// `createTask` for a caller that holds the store lock already.
[[nodiscard]] Result<CLITaskSnapshot> createTaskWithLockHeld(StoreSystem store, const std::string& audioPath,
                                                             const std::string& language, CLIOutputFormat outputFormat,
                                                             bool summarize);

/// The record stored in the task file of `id`, exactly as stored (its own
/// `id` is not compared with `id`: the status command prints what the file
/// holds), or none when no file exists for it (not an error). Errors:
/// making "CLITasks", reading, decoding. The caller holds the store lock.
[[nodiscard]] Result<std::optional<CLITaskSnapshot>> loadTask(StoreSystem store, const Uuid& id);

/// `loadTask`, and the record refused unless it is task `id`'s own (see
/// `decodeTaskFile`): for every command that acts on the task, its outputs
/// or its record, where another task's record would act on that task.
[[nodiscard]] Result<std::optional<CLITaskSnapshot>> loadOwnTask(StoreSystem store, const Uuid& id);

/// Removes the task file of `id` if there is one; a missing file is success.
/// The caller holds the store lock.
[[nodiscard]] Result<void> deleteTask(StoreSystem store, const Uuid& id);

/// `deleteTask`, and the removal flushed to disk: once this returns, a power
/// loss cannot bring the task back. For a removal that goes on to delete
/// what the task's record names. The caller holds the store lock.
[[nodiscard]] Result<void> deleteTaskDurably(StoreSystem store, const Uuid& id);

}  // namespace bramble
