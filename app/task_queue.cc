/*
 * Keeps the task queue as a directory of record files, one per task, in which the status field
 * alone tells whether a task is waiting, taken or finished. Claiming, updating and failing tasks
 * all follow one path: take the store lock, read from disk, change the record, and write it back
 * before the lock is let go. Nothing is cached between calls, so changes made by other processes
 * are seen. The methods whose names end in "Locked" do not take the lock themselves and rely on
 * the caller to hold it.
 */
#include "app/task_queue.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>

#include "model/task_json.h"
#include "platform/file_path.h"
#include "store/container.h"

namespace bramble::app {

// The names come in the order the system lists them. A directory that cannot be opened gives an
// empty list, which the caller cannot tell from a directory without files.
std::vector<std::string> listRegularFiles(const std::string& directory) {
  std::vector<std::string> names;
  const std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(directory.c_str()), &::closedir);
  if (!listing) return names;
  while (const dirent* entry = ::readdir(listing.get())) {
    // Copied, because the next `readdir` may overwrite the entry.
    const std::string name = entry->d_name;
    if (entry->d_type == DT_REG) {
      names.push_back(name);
    } else if (entry->d_type == DT_UNKNOWN) {
      // Some file systems do not tell the type in the listing.
      struct stat status {};
      // The full path is needed, since a bare name would be looked up in the working directory. A
      // file that has vanished by now fails the call and is left out.
      if (::stat(path::appendComponent(directory, name).c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
        names.push_back(name);
      }
    }
  }
  return names;
}

// A task file is named by a UUID in its 36-character form plus ".json", 41 characters in all.
// Other files in the directory are passed over without being reported as unreadable.
bool isTaskFileName(std::string_view name) {
  constexpr std::string_view kExtension = ".json";
  constexpr std::size_t kUuidLength = 36;
  return name.size() == kUuidLength + kExtension.size() && name.ends_with(kExtension) &&
         Uuid::parse(name.substr(0, kUuidLength)).has_value();
}

// Equal creation times are settled by the id's text, so the choice does not depend on the order of
// the scan.
bool olderTask(const CLITaskSnapshot& a, const CLITaskSnapshot& b) {
  if (a.createdAt != b.createdAt) return a.createdAt < b.createdAt;
  return a.id.toString() < b.id.toString();
}

TaskQueue::TaskQueue(PlatformServices& platform, std::string workerId, DirectoryLister lister)
    : platform_(platform), workerId_(std::move(workerId)), lister_(std::move(lister)) {}

// Names of files that are there but cannot be read or decoded are appended to `unreadable`, which
// may be null and is not cleared first. Such files do not fail the scan, so one broken record
// cannot block the queue.
Result<std::vector<StoredTask>> TaskQueue::readAllLocked(std::vector<std::string>* unreadable) {
  auto directory = ensureContainerDirectory(platform_, kTasksDirectoryName);
  if (!directory) return std::unexpected(std::move(directory.error()));
  std::vector<std::string> names = lister_(*directory);
  // Sorted so that the scan, and what it logs, does not depend on the
  // order the directory lists its entries in.
  std::ranges::sort(names);
  std::vector<StoredTask> tasks;
  for (const std::string& name : names) {
    if (!isTaskFileName(name)) continue;
    std::string file = path::appendComponent(*directory, name);
    auto bytes = platform_.readFile(file);
    if (!bytes) {
      // Removed since the listing, or unreadable: not a task to work on.
      if (unreadable != nullptr && platform_.fileExists(file)) unreadable->push_back(name);
      continue;
    }
    auto record = decodeTaskRecord(*bytes);
    if (!record) {
      if (unreadable != nullptr) unreadable->push_back(name);
      continue;
    }
    tasks.push_back(StoredTask{std::move(file), std::move(*record)});
  }
  return tasks;
}

// Encoding comes first, so a record that cannot be encoded leaves the file on disk as it was.
Result<void> TaskQueue::writeLocked(const std::string& path, const CLITaskSnapshot& record) {
  auto bytes = makeTaskFileEncoder().encode(record);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return platform_.writeFileAtomically(path, *bytes);
}

// There are three outcomes: an error, an empty optional when nothing is queued, or the claimed
// task as it now stands on disk. Search and write happen under one lock, so two workers that both
// use it cannot claim the same task.
Result<std::optional<StoredTask>> TaskQueue::claimNext(std::vector<std::string>* unreadable) {
  auto lock = TaskStoreLock::acquire(platform_);
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto tasks = readAllLocked(unreadable);
  if (!tasks) return std::unexpected(std::move(tasks.error()));

  const StoredTask* oldest = nullptr;
  for (const StoredTask& task : *tasks) {
    if (task.record.status != CLIAsyncTaskStatus::queued) continue;
    if (oldest == nullptr || olderTask(task.record, oldest->record)) oldest = &task;
  }
  if (oldest == nullptr) return std::optional<StoredTask>();

  // A copy, as `oldest` points into the list that was read.
  StoredTask claimed = *oldest;
  const Instant now = platform_.now();
  claimed.record.status = CLIAsyncTaskStatus::running;
  claimed.record.workerId = workerId_;
  claimed.record.startedAt = now;
  claimed.record.updatedAt = now;
  // The claim holds only once it is written. If the write fails, the caller gets the error and no
  // task to work on.
  if (auto written = writeLocked(claimed.path, claimed.record); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return std::optional<StoredTask>(std::move(claimed));
}

// Does not compare worker ids: every readable task that is running or summarizing is marked
// failed, whoever holds it. It therefore has to run while no worker is busy with a task.
Result<std::vector<std::string>> TaskQueue::failInterruptedTasks() {
  auto lock = TaskStoreLock::acquire(platform_);
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto tasks = readAllLocked();
  if (!tasks) return std::unexpected(std::move(tasks.error()));

  std::vector<std::string> marked;
  for (StoredTask& task : *tasks) {
    CLITaskSnapshot& record = task.record;
    if (record.status != CLIAsyncTaskStatus::running && record.status != CLIAsyncTaskStatus::summarizing) continue;
    const Instant now = platform_.now();
    const std::string previousWorker = record.workerId.value_or("an unknown worker");
    record.status = CLIAsyncTaskStatus::failed;
    record.errorCode = "WORKER_INTERRUPTED";
    record.errorDetail = "The worker " + previousWorker + " stopped before it finished this task.";
    record.finishedAt = now;
    record.updatedAt = now;
    // A failed write ends the pass. Tasks marked before it stay failed, and a later call skips
    // them and goes on with the rest.
    if (auto written = writeLocked(task.path, record); !written) return std::unexpected(std::move(written.error()));
    marked.push_back(record.id.toString());
  }
  return marked;
}

// Looks at readable records only; a file that cannot be decoded does not count as queued.
Result<bool> TaskQueue::anyQueuedLocked() {
  auto tasks = readAllLocked();
  if (!tasks) return std::unexpected(std::move(tasks.error()));
  return std::ranges::any_of(*tasks, [](const StoredTask& task) {
    return task.record.status == CLIAsyncTaskStatus::queued;
  });
}

// `change` works on a freshly read copy while the lock is held, so a slow one delays everybody who
// waits for the lock. If it returns false, its edits are dropped and the file is not touched.
Result<UpdateOutcome> TaskQueue::update(const std::string& path,
                                        const std::function<bool(CLITaskSnapshot&, Instant now)>& change) {
  auto lock = TaskStoreLock::acquire(platform_);
  if (!lock) return std::unexpected(std::move(lock.error()));
  // A record that has been removed is no error but a declined update. Without this test the read
  // below would report it as a failure.
  if (!platform_.fileExists(path)) return UpdateOutcome::declined;
  auto bytes = platform_.readFile(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto record = decodeTaskRecord(*bytes);
  if (!record) return UpdateOutcome::declined;
  const Instant now = platform_.now();
  if (!change(*record, now)) return UpdateOutcome::declined;
  // Set after `change` has run, so the time stamp wins over whatever the callback put there.
  record->updatedAt = now;
  if (auto written = writeLocked(path, *record); !written) return std::unexpected(std::move(written.error()));
  return UpdateOutcome::written;
}

}  // namespace bramble::app
