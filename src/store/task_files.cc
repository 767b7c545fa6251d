/*
 * Keeps each task as one JSON file named after its identifier, and covers creating, loading,
 * rewriting, ordering and deleting those files. Paths are built from the identifier, and names are
 * parsed back into one, so a record can be checked against the file it came from. Apart from
 * `createTask`, which takes the store lock itself, the functions here take no lock.
 */
#include "store/task_files.h"

#include "base/file_path.h"
#include "model/task_json.h"
#include "model/task_lifecycle.h"
#include "store/container.h"

namespace bramble {

std::string taskFilePath(const std::string& tasksDirectory, const Uuid& id) {
  return path::appendComponent(tasksDirectory, id.toString() + ".json");
}

std::optional<Uuid> taskIdOfFileName(std::string_view name) {
  constexpr std::string_view kExtension = ".json";
  constexpr std::size_t kUuidLength = 36;
  // The length must be exactly 36 + 5 = 41 characters, so the first 36 are the whole identifier
  // and nothing can stand between it and the extension.
  if (name.size() != kUuidLength + kExtension.size() || !name.ends_with(kExtension)) return std::nullopt;
  return Uuid::parse(name.substr(0, kUuidLength));
}

Result<CLITaskSnapshot> decodeTaskFile(std::string_view bytes, const Uuid& fileId) {
  auto record = decodeTaskRecord(bytes);
  if (!record) return record;
  if (record->id != fileId) {
    return std::unexpected(Error{
        std::string(kTaskStoreErrorDomain), static_cast<long>(TaskStoreErrorCode::misnamedTaskFile),
        "The task file of " + fileId.toString() + " holds the record of another task, " + record->id.toString() + "."});
  }
  return record;
}

Result<void> storeTaskRecord(StoreSystem store, const std::string& path, const CLITaskSnapshot& record,
                             KeepModificationTime keep) {
  // Encoding comes first, so a record that cannot be encoded leaves the existing file untouched.
  auto bytes = makeTaskFileEncoder().encode(record);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return store.files.writeFileAtomically(path, *bytes, keep);
}

// With equal `createdAt`, `enqueuedNs` of 500 comes before 700; if those are equal too, the
// identifier's text decides. Two equal keys give false both ways, as a sort's comparison must.
bool enqueuedBefore(const TaskOrderKey& a, const TaskOrderKey& b) {
  if (a.createdAt != b.createdAt) return a.createdAt < b.createdAt;
  if (a.enqueuedNs != b.enqueuedNs) return a.enqueuedNs < b.enqueuedNs;
  return a.id.toString() < b.id.toString();
}

Result<CLITaskSnapshot> createTask(StoreSystem store, const std::string& audioPath, const std::string& language,
                                   CLIOutputFormat outputFormat, bool summarize) {
  return withTaskStoreLock(store,
                           [&] { return createTaskWithLockHeld(store, audioPath, language, outputFormat, summarize); });
}

Result<CLITaskSnapshot> createTaskWithLockHeld(StoreSystem store, const std::string& audioPath,
                                               const std::string& language, CLIOutputFormat outputFormat,
                                               bool summarize) {
  {
    // The two shared directories come first, so the application finds them
    // even when writing the task fails later.
    if (auto inbox = ensureContainerDirectory(store, kInboxDirectoryName); !inbox) {
      return std::unexpected(std::move(inbox.error()));
    }
    if (auto outputs = ensureContainerDirectory(store, kTranscriptionsDirectoryName); !outputs) {
      return std::unexpected(std::move(outputs.error()));
    }

    const Instant createdAt = store.clock.now();
    const Uuid id = store.clock.newUuid();
    CLITaskSnapshot record = queuedTask(id, audioPath, language, outputFormat, summarize, createdAt);

    // Encoded before the tasks directory is ensured and before any write, so a failure here leaves
    // no task file behind.
    auto bytes = makeTaskFileEncoder().encode(record);
    if (!bytes) return std::unexpected(std::move(bytes.error()));

    auto tasks = ensureContainerDirectory(store, kTasksDirectoryName);
    if (!tasks) return std::unexpected(std::move(tasks.error()));
    if (auto written = store.files.writeFileAtomically(taskFilePath(*tasks, record.id), *bytes); !written) {
      return std::unexpected(std::move(written.error()));
    }
    return record;
  }
}

namespace {

// Says which identifier a loaded record may carry: `asStored` accepts whatever the file holds,
// `fileName` only the one the file is named after.
enum class RecordOwner : std::uint8_t { asStored, fileName };

// Shared body of `loadTask` and `loadOwnTask`. An error means that the directory, the read or the
// decoding failed; an empty optional means that there is no file.
Result<std::optional<CLITaskSnapshot>> loadTaskRecord(StoreSystem store, const Uuid& id, RecordOwner owner) {
  auto tasks = ensureContainerDirectory(store, kTasksDirectoryName);
  if (!tasks) return std::unexpected(std::move(tasks.error()));
  const std::string file = taskFilePath(*tasks, id);
  // Asked before reading, so that a task that does not exist comes back as an empty value and not
  // as a read error.
  if (!store.files.fileExists(file)) return std::optional<CLITaskSnapshot>();
  auto bytes = store.files.readFile(file, kTaskFileSizeLimit);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto record = owner == RecordOwner::fileName ? decodeTaskFile(*bytes, id) : decodeTaskRecord(*bytes);
  if (!record) return std::unexpected(std::move(record.error()));
  return std::optional<CLITaskSnapshot>(std::move(*record));
}

}  // namespace

Result<std::optional<CLITaskSnapshot>> loadTask(StoreSystem store, const Uuid& id) {
  return loadTaskRecord(store, id, RecordOwner::asStored);
}

Result<std::optional<CLITaskSnapshot>> loadOwnTask(StoreSystem store, const Uuid& id) {
  return loadTaskRecord(store, id, RecordOwner::fileName);
}

Result<void> deleteTask(StoreSystem store, const Uuid& id) {
  auto tasks = ensureContainerDirectory(store, kTasksDirectoryName);
  if (!tasks) return std::unexpected(std::move(tasks.error()));
  const std::string file = taskFilePath(*tasks, id);
  // Makes deletion repeatable: a second call for the same task succeeds too.
  if (!store.files.fileExists(file)) return {};
  return store.files.removeItem(file);
}

Result<void> deleteTaskDurably(StoreSystem store, const Uuid& id) {
  if (auto deleted = deleteTask(store, id); !deleted) return deleted;
  auto tasks = ensureContainerDirectory(store, kTasksDirectoryName);
  if (!tasks) return std::unexpected(std::move(tasks.error()));
  // The directory is synced because the removal is a change to its entries. This also runs when
  // `deleteTask` found no file, so a removal made earlier but not yet flushed is flushed now.
  return store.files.syncDirectory(*tasks);
}

}  // namespace bramble
