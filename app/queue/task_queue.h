#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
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

/// What `update` did with a task file.
enum class UpdateOutcome {
  written,
  /// The change was not made: the file is gone, no longer decodes, or the
  /// change function declined after seeing the current record (someone else
  /// changed the task meanwhile).
  declined,
};

/// What became of a task's outcome.
enum class Recording { recorded, declined, deferred };

/// A task's last word, to be written into its record.
struct FinalOutcome {
  /// The task file.
  std::string path;
  /// Makes the record final; returns false, leaving it alone, when the
  /// record is no longer this worker's.
  std::function<bool(CLITaskSnapshot&, Instant now)> change;
  /// Told how it went, on whichever thread that happens: once with
  /// `recorded` or `declined`, and before that with `deferred` and the
  /// error each time a write fails with a new error.
  std::function<void(Recording, const std::string& error)> told;
};

/// For `update` and `FinalOutcome::change`: makes `current` the record that
/// a lifecycle transition returned, or leaves it alone and returns false when
/// the transition was refused.
inline bool adopt(CLITaskSnapshot& current, TaskTransition next) {
  if (!next) return false;
  current = std::move(*next);
  return true;
}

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
/// Not thread-safe, except `update` and `workerId`, which the task threads
/// call while the dispatcher thread uses the rest.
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

  /// Removes what tasks that are no longer worked on left behind, once every
  /// task file has been read (after a full `rescan`, and after
  /// `failInterruptedTasks`): in "CLITranscriptions", the outputs of tasks
  /// that are gone or ended without succeeding, and the temporaries of
  /// interrupted output writes; in "CLIProgress", the reports of tasks that
  /// are not running; and the temporaries of interrupted saves of the index
  /// at `indexPath` (see `saveIndex`), which only this worker writes. Files
  /// of a task whose file cannot be read are kept. Returns the names
  /// removed, in name order.
  [[nodiscard]] Result<std::vector<std::string>> sweepLeftovers(const std::string& indexPath);

  /// Task files found unreadable (cannot be read or decoded) since the last
  /// call.
  std::vector<std::string> takeUnreadable();

  /// Writes `outcome` into its task's record (see `update`). When the write
  /// fails (a full disk, say), the outcome is kept and tried again by
  /// `retryOutcomes`, with pauses that grow from one second to a minute:
  /// the record ends with the true outcome once the write can be made.
  /// Thread-safe.
  Recording recordOutcome(FinalOutcome outcome);
  /// Tries again the kept outcomes whose pause is over (all of them with
  /// `all`). Thread-safe.
  void retryOutcomes(bool all = false);
  /// The number of outcomes kept, and when the next retry is due.
  std::size_t outcomesPending() const;
  /// On the platform's monotonic clock.
  std::optional<MonotonicInstant> nextOutcomeRetry() const;

  /// Rewrites the task file at `path`: under the lock, reads the current
  /// record, lets `change` edit it (given the time of the change; returning
  /// false leaves the file alone), stamps `updatedAt` and writes it.
  [[nodiscard]] Result<UpdateOutcome> update(const std::string& path,
                                             const std::function<bool(CLITaskSnapshot&, Instant now)>& change) const;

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
  [[nodiscard]] Result<std::optional<CLITaskSnapshot>> learn(const DirectoryEntry& entry);
  /// The same for a file known by name only: looked up first.
  [[nodiscard]] Result<std::optional<CLITaskSnapshot>> relearn(const std::string& name);
  [[nodiscard]] Result<void> rescan(const TaskStoreLock* held, bool queuedFirst = false);
  [[nodiscard]] Result<void> refresh(const std::set<std::string>& names, const TaskStoreLock* held);
  std::string pathOf(const std::string& name) const;

  struct PendingOutcome {
    FinalOutcome outcome;
    MonotonicInstant due;
    std::chrono::seconds pause;
    std::string lastError;
  };
  /// One write of a kept outcome: how it settled, or none when it stays
  /// pending (with its next pause set).
  std::optional<Recording> attempt(PendingOutcome& pending);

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
  mutable std::mutex outcomesMutex_;
  std::vector<PendingOutcome> pendingOutcomes_;
};

}  // namespace bramble::app
