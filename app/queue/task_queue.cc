#include "app/queue/task_queue.h"

#include <algorithm>
#include <map>

#include "app/queue/worker_index.h"
#include "base/file_path.h"
#include "model/task_json.h"
#include "model/task_lifecycle.h"
#include "store/task_files.h"
#include "store/task_outputs.h"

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
      auto read = lookUp ? lookUpAndReadTaskFile(entries[next].name) : readTaskFile(entries[next]);
      if (!read) return std::unexpected(std::move(read.error()));
      ++next;
    }
  }
  return {};
}

Result<std::optional<CLITaskSnapshot>> TaskQueue::lookUpAndReadTaskFile(const std::string& name) {
  auto entry = platform_.describeEntry(pathOf(name));
  if (!entry) return std::unexpected(std::move(entry.error()));
  if (!*entry || !(*entry)->regularFile) {
    known_.erase(name);
    return std::optional<CLITaskSnapshot>();
  }
  return readTaskFile(**entry);
}

Result<std::optional<CLITaskSnapshot>> TaskQueue::readTaskFile(const DirectoryEntry& entry) {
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
  const TaskChange claim = [this](const CLITaskSnapshot& current, Instant now) {
    return claimTask(current, workerId_, now);
  };
  for (const auto& [key, name] : queued) {
    // What was read before may be out of date (cancelled, removed, taken):
    // the change reads the file again.
    auto changed = changeTask(platform_, pathOf(name), claim, *lock);
    if (!changed) return std::unexpected(std::move(changed.error()));
    // Read again from the file as it is now, while nobody else can change
    // it.
    if (auto reread = lookUpAndReadTaskFile(name); !reread) return std::unexpected(std::move(reread.error()));
    if (changed->kind != TaskChangeResult::Kind::written) continue;
    claimed_.insert(changed->record->id.toString());
    return std::optional<StoredTask>(StoredTask{pathOf(name), std::move(*changed->record)});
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
    // Refused when it changed since: its worker is alive after all, or
    // someone else acted.
    auto changed = changeTask(
        platform_, pathOf(name),
        [&seenWorker](const CLITaskSnapshot& current, Instant now) { return interruptTask(current, seenWorker, now); },
        *lock);
    if (!changed) return std::unexpected(std::move(changed.error()));
    if (auto reread = lookUpAndReadTaskFile(name); !reread) return std::unexpected(std::move(reread.error()));
    if (changed->kind != TaskChangeResult::Kind::written) continue;
    // Its worker died before it could remove what it had written.
    removeUnfinishedWork(platform_, changed->record->id);
    marked.push_back(changed->record->id.toString());
  }
  return marked;
}

Result<std::vector<std::string>> TaskQueue::removeStaleTemporaries() {
  std::vector<std::string> removed;
  std::vector<std::string> seen;
  seen.reserve(temporaries_.size());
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

std::map<std::string, TaskQueue::KnownTask> TaskQueue::knownTasks() const {
  std::map<std::string, KnownTask> tasks;
  for (const auto& [name, file] : known_) {
    if (const auto id = taskIdOfFileName(name)) tasks[id->toString()] = KnownTask{file.readable, file.status};
  }
  return tasks;
}

std::vector<std::string> TaskQueue::takeUnreadable() { return std::exchange(unreadable_, {}); }

}  // namespace bramble::app
