/*
 * Builds the list of stored tasks in queue order, together with the files that had to be left out.
 * Names are filtered first, then each file is read under its own short lock and decoded outside
 * it. The list is therefore not a snapshot of one moment: tasks may change between two reads.
 */
#include "store/task_listing.h"

#include <algorithm>
#include <cerrno>

#include "base/file_path.h"
#include "model/task_json.h"
#include "store/container.h"
#include "store/task_files.h"

namespace bramble {

bool isTaskFileName(std::string_view name) { return taskIdOfFileName(name).has_value(); }

Result<TaskListing> listTasks(StoreSystem store) {
  auto container = appGroupContainerURL(store);
  if (!container) return std::unexpected(std::move(container.error()));
  const std::string directory = path::appendComponent(*container, kTasksDirectoryName);
  TaskListing listing;
  if (!store.files.fileExists(directory)) return listing;
  auto entries = store.files.listDirectory(directory);
  if (!entries) return std::unexpected(std::move(entries.error()));

  // Pairs a record with its sort key, because the file's modification time is not part of the
  // record.
  struct Listed {
    TaskOrderKey key;
    CLITaskSnapshot record;
  };
  std::vector<Listed> listed;
  listed.reserve(entries->size());
  for (const DirectoryEntry& entry : *entries) {
    // Passing this check also means that `taskIdOfFileName` has a value for the name, which the
    // decoding below relies on when it dereferences it.
    if (!entry.regularFile || !isTaskFileName(entry.name)) continue;
    const std::string file = path::appendComponent(directory, entry.name);
    // Declared outside the block so that the bytes outlive the lock, which is released at the
    // block's end.
    Result<std::string> bytes;
    {
      auto lock = TaskStoreLock::acquire(store);
      if (!lock) return std::unexpected(std::move(lock.error()));
      bytes = store.files.readFile(file, kTaskFileSizeLimit);
    }
    if (!bytes) {
      // Removed since the listing saw it: gone, not unreadable.
      if (bytes.error().domain == kPosixErrorDomain && bytes.error().code == ENOENT) continue;
      listing.unreadable.push_back({entry.name, bytes.error().description});
      continue;
    }
    // Decoding needs no lock: the bytes are ours now.
    auto record = decodeTaskFile(*bytes, *taskIdOfFileName(entry.name));
    if (!record) {
      listing.unreadable.push_back({entry.name, record.error().description});
      continue;
    }
    // Braced initializers are evaluated left to right, so the key is copied out of the record
    // before the record is moved from. Swapping the two would read a moved-from record.
    listed.push_back({TaskOrderKey{record->createdAt, entry.modifiedNs, record->id}, std::move(*record)});
  }

  std::ranges::sort(listed, [](const Listed& a, const Listed& b) { return enqueuedBefore(a.key, b.key); });
  listing.tasks.reserve(listed.size());
  for (Listed& task : listed) listing.tasks.push_back(std::move(task.record));
  // The order of the listing is the directory's; warnings come in name order.
  std::ranges::sort(listing.unreadable, {}, &UnreadableTaskFile::name);
  return listing;
}

}  // namespace bramble
