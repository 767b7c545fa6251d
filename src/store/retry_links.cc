/*
 * Makes a retry of a task repeatable: a small note file, named after the original task, holds the
 * identifier of the task that retries it. `createRetryTask` follows the note to a task that still
 * stands, or makes a new task and writes the note. `removeRetryLink` drops the note.
 */
#include "store/retry_links.h"

#include "base/file_path.h"
#include "store/container.h"
#include "store/task_files.h"

namespace bramble {
namespace {

/// A note holds one identifier; anything longer is not one.
constexpr std::size_t kLinkSizeLimit = 64;

// The name comes from the original's identifier, not the retry's, so an original has one note at a
// time and a later retry replaces it.
std::string linkPath(const std::string& container, const Uuid& original) {
  return path::appendComponent(path::appendComponent(container, kRetriesDirectoryName), original.toString() + ".retry");
}

/// The task an earlier retry of `original` made, while it still stands for
/// the retry: queued, being worked on, or succeeded.
std::optional<CLITaskSnapshot> standingRetry(StoreSystem store, const std::string& link) {
  if (!store.files.fileExists(link)) return std::nullopt;
  auto text = store.files.readFile(link, kLinkSizeLimit);
  if (!text) return std::nullopt;
  const auto retry = Uuid::parse(*text);
  if (!retry) return std::nullopt;
  // A task deleted since gives an empty optional, and a record with another identifier gives an
  // error. Both count as no standing retry.
  auto loaded = loadOwnTask(store, *retry);
  if (!loaded || !*loaded) return std::nullopt;
  const CLIAsyncTaskStatus status = (*loaded)->status;
  if (status == CLIAsyncTaskStatus::failed || status == CLIAsyncTaskStatus::cancelled) return std::nullopt;
  return std::move(*loaded);
}

}  // namespace

Result<RetryTask> createRetryTask(StoreSystem store, const Uuid& original, const std::string& audioPath,
                                  const std::string& language, CLIOutputFormat outputFormat, bool summarize) {
  // Lookup, creation and note share one hold of the lock, or two callers could both find no note
  // and each make a task. That is why the variant for a held lock is called below.
  return withTaskStoreLock(store, [&]() -> Result<RetryTask> {
    auto container = appGroupContainerURL(store);
    if (!container) return std::unexpected(std::move(container.error()));
    const std::string link = linkPath(*container, original);
    if (auto standing = standingRetry(store, link)) return RetryTask{std::move(*standing), false};

    auto made = createTaskWithLockHeld(store, audioPath, language, outputFormat, summarize);
    if (!made) return std::unexpected(std::move(made.error()));
    Result<void> noted;
    if (auto directory = ensureContainerDirectory(store, kRetriesDirectoryName); !directory) {
      noted = std::unexpected(std::move(directory.error()));
    } else {
      noted = store.files.writeFileAtomically(link, made->id.toString());
    }
    // Without its note the new task would be invisible to the next retry, which would then make a
    // second one.
    if (!noted) {
      (void)deleteTask(store, made->id);
      return std::unexpected(std::move(noted.error()));
    }
    return RetryTask{std::move(*made), true};
  });
}

void removeRetryLink(StoreSystem store, const Uuid& original) {
  auto container = appGroupContainerURL(store);
  if (!container) return;
  const std::string link = linkPath(*container, original);
  if (store.files.fileExists(link)) (void)store.files.removeFile(link);
}

}  // namespace bramble
