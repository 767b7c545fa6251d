#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "model/task_lifecycle.h"
#include "model/task_snapshot.h"
#include "platform/platform_services.h"
#include "store/container.h"
#include "store/task_change.h"
#include "store/task_files.h"
#include "store/task_listing.h"

namespace bramble::app {

/// A task file and the record it held when it was read.
struct StoredTask {
  std::string path;
  CLITaskSnapshot record;
};

/// True for the temporary of an atomic write of a task file (see
/// `path::temporaryName`).
bool isTaskFileTemporary(std::string_view name);

/// Whether the worker a record names in `workerId` ("<host>:<process id>")
/// may still be running.
using WorkerAliveProbe = std::function<bool(const std::string& workerId)>;

/// The worker's side of the task store.
///
/// The queue keeps what it learned of every task file, keyed by file name
/// and the file's identity (inode, change time, size): a file whose identity
/// has not changed is never read again, so a store full of finished tasks
/// costs one directory listing, not one read per task. Files are read, and
/// written, only while the store lock is held, and the lock is held for a
/// few files at a time, so the tool never waits long behind the worker.
///
/// Not thread-safe, except `workerId`, which the task threads call while the
/// dispatcher thread uses the rest. The outcomes of tasks are the
/// `OutcomeQueue`'s (app/queue/outcome_queue.h), what outlived its task
/// `sweepLeftovers`'s (app/queue/leftovers.h).
class TaskQueue {
 public:
  TaskQueue(PlatformServices& platform, std::string workerId, std::string tasksDirectory, WorkerAliveProbe workerAlive);

  const std::string& workerId() const { return workerId_; }
  const std::string& tasksDirectory() const { return tasksDirectory_; }

  /// Lists the tasks directory and reads every task file that is new or
  /// changed since it was last read; forgets files that are gone. Remembers
  /// the temporaries seen, for `removeStaleTemporaries`.
  [[nodiscard]] Result<void> rescan();
  /// A first look that reads only the task files that may hold a queued
  /// task, so that a start can claim before it has read a store full of
  /// finished ones: those whose change time is well past their modification
  /// time. Every rewrite of a task file keeps the moment it was enqueued as
  /// its modification time, and no rewrite makes a task queued again, so
  /// such a file holds a task that has moved on. The next `rescan` reads the
  /// files passed over here.
  [[nodiscard]] Result<void> rescanQueuedFirst();
  /// Reads again the task files of `names` (a directory watch reported
  /// them), whatever their identity says; names that are not task files are
  /// passed over.
  [[nodiscard]] Result<void> refresh(const std::set<std::string>& names);
  /// The same two with the store lock already held by the caller.
  [[nodiscard]] Result<void> rescanLocked(const TaskStoreLock& held);
  [[nodiscard]] Result<void> refreshLocked(const std::set<std::string>& names, const TaskStoreLock& held);

  /// Remembers what an earlier worker learnt of finished tasks, from the
  /// index file at `path` (see `saveIndex`), so that a start does not read
  /// every finished task again. A missing or damaged index is no error:
  /// the files are then read. Call before the first `rescan`.
  void loadIndex(const std::string& path);
  /// Writes the finished tasks known, with their files' identities, to the
  /// index file at `path` when they changed since the last save.
  [[nodiscard]] Result<void> saveIndex(const std::string& path);

  /// True when a task file read so far holds a queued record.
  bool anyQueued() const;

  /// Claims the oldest queued task known (by `enqueuedBefore`): under the
  /// store lock it reads that file again and, when it is still queued,
  /// rewrites it as running with this worker's id, `startedAt` and
  /// `updatedAt`, keeping its modification time. None when nothing is
  /// queued.
  [[nodiscard]] Result<std::optional<StoredTask>> claimNext();

  /// Marks as failed with "WORKER_INTERRUPTED" every known task left running
  /// or summarizing by a worker that is gone: one named by another host (the
  /// single-instance lock this worker holds vouches for it), or by this
  /// host and a process that no longer runs a worker. A task of this
  /// worker's own identifier that it did not claim belongs to an earlier
  /// process with the same id. Only a worker that holds the single-instance
  /// lock may call this. Returns the ids that were marked.
  [[nodiscard]] Result<std::vector<std::string>> failInterruptedTasks();

  /// Removes the temporaries of task files seen by the last `rescan` that
  /// are still there once the store lock is held: every task file is
  /// written under that lock, so they are what writes that were interrupted
  /// (a killed enqueue, say) left. Returns the names removed.
  [[nodiscard]] Result<std::vector<std::string>> removeStaleTemporaries();

  /// What is known of a task file.
  struct KnownTask {
    /// False when the file could not be read or decoded.
    bool readable = false;
    CLIAsyncTaskStatus status = CLIAsyncTaskStatus::queued;
  };
  /// Every task file known, by the identifier its name stands for (in upper
  /// case; a file name may be in either letter case).
  std::map<std::string, KnownTask> knownTasks() const;

  /// Task files found unreadable (cannot be read or decoded) since the last
  /// call.
  std::vector<std::string> takeUnreadable();

 private:
  /// The identity of a file's content: any write or replacement changes it.
  struct FileIdentity {
    std::uint64_t inode = 0;
    std::int64_t changedNs = 0;
    std::uint64_t size = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
  };
  struct KnownFile {
    FileIdentity identity;
    /// False when the file could not be read or decoded.
    bool readable = false;
    CLIAsyncTaskStatus status = CLIAsyncTaskStatus::queued;
    TaskOrderKey key;
    std::optional<std::string> workerId;
    /// The directory listing that last showed the file.
    std::uint64_t seen = 0;
  };

  /// Reads the task files of `entries`, a few per hold of the store lock
  /// unless the caller holds it. With `lookUp` the entries carry names only
  /// (from a watch) and each is looked up first.
  [[nodiscard]] Result<void> readFiles(const std::vector<DirectoryEntry>& entries, bool lookUp,
                                       const TaskStoreLock* held);
  /// Reads one task file (the lock is held) and updates what is known of
  /// it. The record, or none when the file is gone or unreadable.
  [[nodiscard]] Result<std::optional<CLITaskSnapshot>> readTaskFile(const DirectoryEntry& entry);
  /// The same for a file known by name only: looked up first (a file gone
  /// is forgotten).
  [[nodiscard]] Result<std::optional<CLITaskSnapshot>> lookUpAndReadTaskFile(const std::string& name);
  [[nodiscard]] Result<void> rescan(const TaskStoreLock* held, bool queuedFirst = false);
  [[nodiscard]] Result<void> refresh(const std::set<std::string>& names, const TaskStoreLock* held);
  std::string pathOf(const std::string& name) const;

  PlatformServices& platform_;
  std::string workerId_;
  std::string tasksDirectory_;
  WorkerAliveProbe workerAlive_;
  std::unordered_map<std::string, KnownFile> known_;
  std::uint64_t scan_ = 0;
  std::vector<DirectoryEntry> temporaries_;
  std::vector<std::string> unreadable_;
  /// Finished tasks learnt or forgotten since the index was saved.
  bool indexOutOfDate_ = true;
  /// Ids this worker claimed.
  std::set<std::string> claimed_;
};

}  // namespace bramble::app
