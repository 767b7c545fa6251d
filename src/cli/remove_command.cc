#include "cli/remove_command.h"

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>

#include "base/file_path.h"
#include "cli/error_codes.h"
#include "cli/task_id_list.h"
#include "store/container.h"
#include "store/retry_links.h"
#include "store/task_files.h"
#include "store/task_outputs.h"
#include "store/task_progress.h"

namespace bramble {
namespace {

/// What the removal decided while it held the store lock; acted on (printed,
/// or reported) only once the lock is released.
struct LockedOutcome {
  std::string_view code;  // empty: success
  std::string message;
  std::optional<CLITaskSnapshot> record;
};

LockedOutcome failure(std::string_view code, std::string message) { return {code, std::move(message), std::nullopt}; }

/// Takes the store lock, reads task `id` and decides with `decide` while the
/// lock is still held, so that nothing changes the task between the read and
/// what is done about it.
template <typename Decide>
LockedOutcome withLockedTask(PlatformServices& platform, const Uuid& id, Decide&& decide) {
  auto lock = TaskStoreLock::acquire(platform);
  if (!lock) return failure(kTaskReadFailed, lock.error().description);
  auto loaded = loadOwnTask(platform, id);
  if (!loaded) return failure(kTaskReadFailed, loaded.error().description);
  if (!*loaded) return failure(kTaskNotFound, std::string(kTaskNotFoundMessage));
  return decide(**loaded);
}

/// True when `file` names an entry directly inside `directory` (no "." or
/// ".." on the way), the only place whose files a removal may delete.
bool directlyInside(const std::string& file, const std::string& directory) {
  const std::string name = path::lastComponent(file);
  return !name.empty() && name != "." && name != ".." && name != "/" && path::removeLastComponent(file) == directory &&
         path::appendComponent(directory, name) == file;
}

/// A report of what was decided under the lock: the changed record's line
/// on success, else the failure.
TaskReport reportOf(const LockedOutcome& outcome, std::optional<std::string> line) {
  if (!outcome.code.empty()) return {std::nullopt, outcome.code, outcome.message};
  return {std::move(line), {}, {}};
}

TaskReport removeOne(PlatformServices& platform, const Uuid& id) {
  bool recordRemoved = false;
  const LockedOutcome outcome = withLockedTask(platform, id, [&](const CLITaskSnapshot& record) -> LockedOutcome {
    if (!hasEnded(record.status)) {
      return failure(kTaskNotFinished, "The task is still " + std::string(statusText(record.status)) +
                                           "; cancel it or wait for it to end first.");
    }
    // The record first, and for good (its directory flushed), then the
    // outputs: whatever a power loss keeps, no record is left naming an
    // output that is gone. An output that resists stays without a task; the
    // worker's next start removes it.
    if (auto deleted = deleteTaskDurably(platform, id); !deleted) {
      return failure(kTaskRemoveFailed, deleted.error().description);
    }
    recordRemoved = true;
    removeRetryLink(platform, id);
    auto container = appGroupContainerURL(platform);
    if (!container) return failure(kTaskRemoveFailed, container.error().description);
    const std::string outputs = path::appendComponent(*container, kTranscriptionsDirectoryName);
    for (const auto& file : {record.transcriptPath, record.summaryPath}) {
      // A path elsewhere was not made by the worker for this task: the
      // record is not a licence to delete whatever it names.
      if (!file || !directlyInside(*file, outputs)) continue;
      auto removed = platform.removeFile(*file);
      if (!removed && removed.error().domain == kPosixErrorDomain &&
          (removed.error().code == ENOENT || removed.error().code == EISDIR)) {
        continue;  // already gone, or not a file
      }
      if (!removed) return failure(kTaskRemoveFailed, removed.error().description);
    }
    // Then every other name the worker gives this task's outputs: one it
    // wrote but never recorded (it died, or the disk was full) is the task's
    // all the same.
    if (auto removed = removeTaskOutputs(platform, outputs, id); !removed) {
      return failure(kTaskRemoveFailed, removed.error().description);
    }
    return {};
  });
  if (recordRemoved) removeTaskProgress(platform, id);
  return reportOf(outcome, "REMOVED=" + id.toString());
}

}  // namespace

int runRemoveTask(const CommandContext& context) {
  return runForEachTask(context, "--remove-task", "Usage: BrambleCLI --remove-task <task-id>...",
                        [&](const Uuid& id) { return removeOne(context.platform, id); });
}

}  // namespace bramble
