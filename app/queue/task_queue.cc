#include "app/queue/task_queue.h"

#include <algorithm>
#include <map>

#include "app/queue/worker_index.h"
#include "base/file_path.h"
#include "model/task_json.h"
#include "model/task_lifecycle.h"
#include "store/task_files.h"
#include "store/task_outputs.h"
#include "store/task_progress.h"

namespace bramble::app {
namespace {

/// Reading changed task files takes the store lock for at most this many
/// files or this long at a time: a tool run waits behind one short hold,
/// never behind a whole store.
constexpr std::size_t kFilesPerHold = 64;
constexpr auto kLongestHold = std::chrono::milliseconds(5);

/// How long after its modification time a task file's change time may
/// fall and the file still be as the tool wrote it: the tool flushes the
/// file to disk between the write and the rename, which a busy disk can
/// stretch to seconds. Past it, the file was rewritten.
constexpr std::int64_t kFreshWriteWindowNs = 10'000'000'000;

/// An index line is about 90 bytes, so the index outgrows a task file's
/// limit at some 12 000 finished tasks. This bound holds well over a million;
/// a store past it is read file by file, as without an index.
constexpr std::size_t kIndexSizeLimit = 128 * 1024 * 1024;

}  // namespace

bool isTaskFileTemporary(std::string_view name) {
  const auto target = path::temporaryTarget(name);
  return target && isTaskFileName(*target);
}

TaskQueue::TaskQueue(PlatformServices& platform, std::string workerId, std::string tasksDirectory,
                     WorkerAliveProbe workerAlive)
    : platform_(platform),
      workerId_(std::move(workerId)),
      tasksDirectory_(std::move(tasksDirectory)),
      workerAlive_(std::move(workerAlive)) {}

std::string TaskQueue::pathOf(const std::string& name) const { return path::appendComponent(tasksDirectory_, name); }

Result<void> TaskQueue::rescan() { return rescan(nullptr); }
Result<void> TaskQueue::rescanQueuedFirst() { return rescan(nullptr, /*queuedFirst=*/true); }
Result<void> TaskQueue::rescanLocked(const TaskStoreLock& held) { return rescan(&held); }
Result<void> TaskQueue::refresh(const std::set<std::string>& names) { return refresh(names, nullptr); }
Result<void> TaskQueue::refreshLocked(const std::set<std::string>& names, const TaskStoreLock& held) {
  return refresh(names, &held);
}

Result<void> TaskQueue::rescan(const TaskStoreLock* held, bool queuedFirst) {
  auto listing = platform_.listDirectory(tasksDirectory_);
  if (!listing) return std::unexpected(std::move(listing.error()));
  ++scan_;
  std::vector<DirectoryEntry> changed;
  temporaries_.clear();
  for (DirectoryEntry& entry : *listing) {
    if (!entry.regularFile) continue;
    // Most entries are known and unchanged: that test comes first.
    const auto known = known_.find(entry.name);
    if (known != known_.end()) {
      known->second.seen = scan_;
      if (known->second.identity == FileIdentity{entry.inode, entry.changedNs, entry.size}) continue;
    } else if (isTaskFileTemporary(entry.name)) {
      temporaries_.push_back(std::move(entry));
      continue;
    } else if (!isTaskFileName(entry.name)) {
      continue;
    }
    if (queuedFirst && entry.changedNs - entry.modifiedNs > kFreshWriteWindowNs) continue;
    changed.push_back(std::move(entry));
  }
  const std::size_t before = known_.size();
  std::erase_if(known_, [this](const auto& item) { return item.second.seen != scan_; });
  if (known_.size() != before) indexOutOfDate_ = true;
  // In name order, so that what is read, and logged, does not depend on the
  // order the directory lists its entries in.
  std::ranges::sort(changed, {}, &DirectoryEntry::name);
  return readFiles(changed, /*lookUp=*/false, held);
}

Result<void> TaskQueue::refresh(const std::set<std::string>& names, const TaskStoreLock* held) {
  std::vector<DirectoryEntry> entries;
  for (const std::string& name : names) {
    if (!isTaskFileName(name)) continue;
    DirectoryEntry entry;
    entry.name = name;
    entries.push_back(std::move(entry));
  }
  return readFiles(entries, /*lookUp=*/true, held);
}

Result<void> TaskQueue::readFiles(const std::vector<DirectoryEntry>& entries, bool lookUp, const TaskStoreLock* held) {
  std::size_t next = 0;
  while (next < entries.size()) {
    std::optional<TaskStoreLock> hold;
    if (held == nullptr) {
      auto lock = TaskStoreLock::acquire(platform_);
      if (!lock) return std::unexpected(std::move(lock.error()));
      hold.emplace(std::move(*lock));
    }
    const auto started = platform_.monotonicNow();
    for (std::size_t inThisHold = 0; next < entries.size(); ++inThisHold) {
      if (held == nullptr && (inThisHold == kFilesPerHold || platform_.monotonicNow() - started >= kLongestHold)) break;
      auto read = lookUp ? relearn(entries[next].name) : learn(entries[next]);
      if (!read) return std::unexpected(std::move(read.error()));
      ++next;
    }
  }
  return {};
}

Result<std::optional<CLITaskSnapshot>> TaskQueue::relearn(const std::string& name) {
  auto entry = platform_.describeEntry(pathOf(name));
  if (!entry) return std::unexpected(std::move(entry.error()));
  if (!*entry || !(*entry)->regularFile) {
    known_.erase(name);
    return std::optional<CLITaskSnapshot>();
  }
  return learn(**entry);
}

Result<std::optional<CLITaskSnapshot>> TaskQueue::learn(const DirectoryEntry& entry) {
  // The identity is taken before the read: should the file change in
  // between, the next look sees a new identity and reads it again.
  KnownFile file;
  file.identity = FileIdentity{entry.inode, entry.changedNs, entry.size};
  file.seen = scan_;
  auto bytes = platform_.readFile(pathOf(entry.name), kTaskFileSizeLimit);
  if (!bytes) {
    if (!platform_.fileExists(pathOf(entry.name))) {
      known_.erase(entry.name);
      return std::optional<CLITaskSnapshot>();
    }
    known_[entry.name] = file;
    unreadable_.push_back(entry.name);
    return std::optional<CLITaskSnapshot>();
  }
  // A record under another task's name is unreadable here: claimed, it
  // would be worked on as the task its file is named after.
  const std::optional<Uuid> fileId = taskIdOfFileName(entry.name);
  auto record = fileId ? decodeTaskFile(*bytes, *fileId) : decodeTaskRecord(*bytes);
  if (!record || !fileId) {
    known_[entry.name] = file;
    unreadable_.push_back(entry.name);
    return std::optional<CLITaskSnapshot>();
  }
  file.readable = true;
  file.status = record->status;
  if (hasEnded(record->status)) indexOutOfDate_ = true;
  file.key = TaskOrderKey{record->createdAt, entry.modifiedNs, record->id};
  if (isBeingWorkedOn(record->status)) file.workerId = record->workerId;
  known_[entry.name] = std::move(file);
  return std::optional<CLITaskSnapshot>(std::move(*record));
}

void TaskQueue::loadIndex(const std::string& path) {
  auto bytes = platform_.readFile(path, kIndexSizeLimit);
  if (!bytes) return;
  const std::optional<std::vector<IndexedTask>> tasks = decodeWorkerIndex(*bytes);
  if (!tasks) return;
  for (const IndexedTask& task : *tasks) {
    if (!isTaskFileName(task.name)) continue;
    KnownFile file;
    file.identity = FileIdentity{task.inode, task.changedNs, task.size};
    file.readable = true;
    file.status = task.status;
    file.key.id = *Uuid::parse(std::string_view(task.name).substr(0, 36));
    file.seen = scan_;
    known_[task.name] = file;
  }
  indexOutOfDate_ = false;
}

Result<void> TaskQueue::saveIndex(const std::string& path) {
  if (!indexOutOfDate_) return {};
  std::vector<IndexedTask> tasks;
  for (const auto& [name, file] : known_) {
    if (!file.readable || !hasEnded(file.status)) continue;
    tasks.push_back({name, file.identity.inode, file.identity.changedNs, file.identity.size, file.status});
  }
  if (auto written = platform_.writeFileAtomically(path, encodeWorkerIndex(tasks)); !written) return written;
  indexOutOfDate_ = false;
  return {};
}

bool TaskQueue::anyQueued() const {
  return std::ranges::any_of(known_, [](const auto& item) {
    return item.second.readable && item.second.status == CLIAsyncTaskStatus::queued;
  });
}

Result<std::optional<StoredTask>> TaskQueue::claimNext() {
  std::vector<std::pair<TaskOrderKey, std::string>> queued;
  for (const auto& [name, file] : known_) {
    if (file.readable && file.status == CLIAsyncTaskStatus::queued) queued.emplace_back(file.key, name);
  }
  if (queued.empty()) return std::optional<StoredTask>();
  std::ranges::sort(queued, [](const auto& a, const auto& b) { return enqueuedBefore(a.first, b.first); });

  auto lock = TaskStoreLock::acquire(platform_);
  if (!lock) return std::unexpected(std::move(lock.error()));
  for (const auto& [key, name] : queued) {
    // What was read before may be out of date (cancelled, removed, taken).
    auto current = relearn(name);
    if (!current) return std::unexpected(std::move(current.error()));
    if (!*current) continue;
    auto running = claimTask(**current, workerId_, platform_.now());
    if (!running) continue;

    StoredTask claimed{pathOf(name), std::move(*running)};
    if (auto written = storeTaskRecord(platform_, claimed.path, claimed.record); !written) {
      return std::unexpected(std::move(written.error()));
    }
    claimed_.insert(claimed.record.id.toString());
    // Learnt from our own write, while nobody else can change it.
    if (auto learnt = relearn(name); !learnt) return std::unexpected(std::move(learnt.error()));
    return std::optional<StoredTask>(std::move(claimed));
  }
  return std::optional<StoredTask>();
}

Result<std::vector<std::string>> TaskQueue::failInterruptedTasks() {
  std::vector<std::string> marked;
  std::vector<std::string> candidates;
  for (const auto& [name, file] : known_) {
    if (!file.readable || !isBeingWorkedOn(file.status)) continue;
    const std::string worker = file.workerId.value_or("");
    if (worker == workerId_ ? claimed_.contains(file.key.id.toString()) : workerAlive_(worker)) continue;
    candidates.push_back(name);
  }
  if (candidates.empty()) return marked;
  std::ranges::sort(candidates);

  auto lock = TaskStoreLock::acquire(platform_);
  if (!lock) return std::unexpected(std::move(lock.error()));
  for (const std::string& name : candidates) {
    const std::optional<std::string> seenWorker = known_.at(name).workerId;
    auto current = relearn(name);
    if (!current) return std::unexpected(std::move(current.error()));
    if (!*current) continue;
    // Refused when it changed since: its worker is alive after all, or
    // someone else acted.
    auto record = interruptTask(**current, seenWorker, platform_.now());
    if (!record) continue;
    if (auto written = storeTaskRecord(platform_, pathOf(name), *record); !written) {
      return std::unexpected(std::move(written.error()));
    }
    if (auto learnt = relearn(name); !learnt) return std::unexpected(std::move(learnt.error()));
    // Its worker died before it could remove what it had written.
    removeUnfinishedWork(platform_, record->id);
    marked.push_back(record->id.toString());
  }
  return marked;
}

Result<std::vector<std::string>> TaskQueue::removeStaleTemporaries() {
  std::vector<std::string> removed;
  std::vector<std::string> seen;
  for (const DirectoryEntry& entry : temporaries_) seen.push_back(entry.name);
  temporaries_.clear();
  if (seen.empty()) return removed;
  // Every write of a task file happens under the store lock. So once this
  // holds it, a temporary seen before has no writer: a write that was on its
  // way then has renamed or removed its own since, and what is still there
  // is what a killed writer left, however young.
  auto lock = TaskStoreLock::acquire(platform_);
  if (!lock) return std::unexpected(std::move(lock.error()));
  for (const std::string& name : seen) {
    if (auto gone = platform_.removeFile(pathOf(name)); !gone) {
      if (platform_.fileExists(pathOf(name))) return std::unexpected(std::move(gone.error()));
      continue;  // renamed into place or removed meanwhile
    }
    removed.push_back(name);
  }
  return removed;
}

Result<std::vector<std::string>> TaskQueue::sweepLeftovers(const std::string& indexPath) {
  std::vector<std::string> removed;
  auto container = appGroupContainerURL(platform_);
  if (!container) return std::unexpected(std::move(container.error()));
  // The index is written by this worker alone, on this thread: a temporary
  // of it is what an interrupted save left.
  if (auto entries = platform_.listDirectory(path::removeLastComponent(indexPath)); entries) {
    const std::string indexName = path::lastComponent(indexPath);
    for (const DirectoryEntry& entry : *entries) {
      if (!entry.regularFile || path::temporaryTarget(entry.name) != indexName) continue;
      if (platform_.removeFile(path::appendComponent(path::removeLastComponent(indexPath), entry.name))) {
        removed.push_back(entry.name);
      }
    }
  }
  // What is known of each task, by identifier (a file name may be in either
  // letter case).
  std::map<std::string, const KnownFile*> tasks;
  for (const auto& [name, file] : known_) {
    if (const auto id = taskIdOfFileName(name)) tasks[id->toString()] = &file;
  }
  // Whether the file `name` of task `id` has outlived its task.
  const auto leftOver = [&](const Uuid& id, bool keptBySuccess) {
    const auto task = tasks.find(id.toString());
    if (task == tasks.end()) return true;  // the task is gone
    const KnownFile& file = *task->second;
    if (!file.readable || isBeingWorkedOn(file.status)) return false;  // cannot tell, or being worked on
    return !(keptBySuccess && file.status == CLIAsyncTaskStatus::succeeded);
  };
  const auto sweep = [&](const std::string& directory, const auto& taskOf, bool keptBySuccess) -> Result<void> {
    if (!platform_.fileExists(directory)) return {};
    auto entries = platform_.listDirectory(directory);
    if (!entries) return std::unexpected(std::move(entries.error()));
    for (const DirectoryEntry& entry : *entries) {
      if (!entry.regularFile) continue;
      const std::optional<Uuid> id = taskOf(entry.name);
      // A temporary is an interrupted write unless its task is being
      // worked on; a finished file, unless its task succeeded.
      const bool temporary = path::temporaryTarget(entry.name).has_value();
      if (!id || !leftOver(*id, keptBySuccess && !temporary)) continue;
      const std::string file = path::appendComponent(directory, entry.name);
      if (auto gone = platform_.removeFile(file); !gone) {
        if (platform_.fileExists(file)) return std::unexpected(std::move(gone.error()));
        continue;
      }
      removed.push_back(entry.name);
    }
    return {};
  };
  if (auto swept = sweep(path::appendComponent(*container, kTranscriptionsDirectoryName), taskIdOfOutputFileName,
                         /*keptBySuccess=*/true);
      !swept) {
    return std::unexpected(std::move(swept.error()));
  }
  if (auto swept = sweep(path::appendComponent(*container, kProgressDirectoryName), taskIdOfProgressFileName,
                         /*keptBySuccess=*/false);
      !swept) {
    return std::unexpected(std::move(swept.error()));
  }
  std::ranges::sort(removed);
  return removed;
}

std::vector<std::string> TaskQueue::takeUnreadable() { return std::exchange(unreadable_, {}); }

Recording TaskQueue::recordOutcome(FinalOutcome outcome) {
  PendingOutcome pending{std::move(outcome), platform_.monotonicNow(), std::chrono::seconds(1), {}};
  if (const std::optional<Recording> settled = attempt(pending)) return *settled;
  const std::lock_guard hold(outcomesMutex_);
  pendingOutcomes_.push_back(std::move(pending));
  return Recording::deferred;
}

std::optional<Recording> TaskQueue::attempt(PendingOutcome& pending) {
  auto updated = update(pending.outcome.path, pending.outcome.change);
  if (updated) {
    const Recording settled = *updated == UpdateOutcome::written ? Recording::recorded : Recording::declined;
    if (pending.outcome.told) pending.outcome.told(settled, "");
    return settled;
  }
  // Said once per error, not at every retry.
  if (updated.error().description != pending.lastError && pending.outcome.told) {
    pending.outcome.told(Recording::deferred, updated.error().description);
  }
  pending.lastError = updated.error().description;
  pending.due = platform_.monotonicNow() + pending.pause;
  pending.pause = std::min<std::chrono::seconds>(pending.pause * 2, std::chrono::minutes(1));
  return std::nullopt;
}

void TaskQueue::retryOutcomes(bool all) {
  std::vector<PendingOutcome> due;
  {
    const std::lock_guard hold(outcomesMutex_);
    const auto now = platform_.monotonicNow();
    for (auto it = pendingOutcomes_.begin(); it != pendingOutcomes_.end();) {
      if (all || it->due <= now) {
        due.push_back(std::move(*it));
        it = pendingOutcomes_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (PendingOutcome& pending : due) {
    if (attempt(pending)) continue;
    const std::lock_guard hold(outcomesMutex_);
    pendingOutcomes_.push_back(std::move(pending));
  }
}

std::size_t TaskQueue::outcomesPending() const {
  const std::lock_guard hold(outcomesMutex_);
  return pendingOutcomes_.size();
}

std::optional<MonotonicInstant> TaskQueue::nextOutcomeRetry() const {
  const std::lock_guard hold(outcomesMutex_);
  std::optional<MonotonicInstant> next;
  for (const PendingOutcome& pending : pendingOutcomes_) {
    if (!next || pending.due < *next) next = pending.due;
  }
  return next;
}

Result<UpdateOutcome> TaskQueue::update(const std::string& path,
                                        const std::function<bool(CLITaskSnapshot&, Instant now)>& change) const {
  auto lock = TaskStoreLock::acquire(platform_);
  if (!lock) return std::unexpected(std::move(lock.error()));
  if (!platform_.fileExists(path)) return UpdateOutcome::declined;
  auto bytes = platform_.readFile(path, kTaskFileSizeLimit);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  const std::optional<Uuid> fileId = taskIdOfFileName(path::lastComponent(path));
  if (!fileId) return UpdateOutcome::declined;
  auto record = decodeTaskFile(*bytes, *fileId);
  if (!record) return UpdateOutcome::declined;
  const Instant now = platform_.now();
  if (!change(*record, now)) return UpdateOutcome::declined;
  record->updatedAt = now;
  if (auto written = storeTaskRecord(platform_, path, *record); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return UpdateOutcome::written;
}

}  // namespace bramble::app
