/*
 * Cancels the tasks named on the command line one by one, turning the outcome of each
 * stored-record change into a status line or an error code with a message.
 */
#include "cli/cancel_command.h"

#include <string>
#include <string_view>

#include "cli/error_codes.h"
#include "cli/status_command.h"
#include "cli/task_id_list.h"
#include "model/task_lifecycle.h"
#include "store/container.h"
#include "store/task_change.h"
#include "store/task_files.h"

namespace bramble {
namespace {

// Handles one id under its own store lock, which is held until this returns and is passed to
// changeTask as well. Failing to get the lock or the tasks directory counts as a read failure,
// failing to write the change as an update failure.
TaskReport cancelOne(PlatformServices& platform, const Uuid& id) {
  using Kind = TaskChangeResult::Kind;
  const auto failed = [](std::string_view code, std::string message) {
    return TaskReport{std::nullopt, code, std::move(message)};
  };
  auto lock = TaskStoreLock::acquire(platform);
  if (!lock) return failed(kTaskReadFailed, lock.error().description);
  auto tasks = ensureContainerDirectory(platform, kTasksDirectoryName);
  if (!tasks) return failed(kTaskReadFailed, tasks.error().description);
  // A worker that runs the task sees this at its next look at the record,
  // stops, and never writes over it.
  auto changed = changeTask(platform, taskFilePath(*tasks, id), cancelTask, *lock);
  if (!changed) return failed(kTaskUpdateFailed, changed.error().description);
  // `written` and `refused` read the record, the last two kinds the error, so changeTask must have
  // filled in the matching member. There is no default label, so a kind added without a case here
  // would end at the read failure below.
  switch (changed->kind) {
    case Kind::written:
      return {taskStatusLine(*changed->record), {}, {}};
    case Kind::refused:
      return failed(kTaskAlreadyFinished, "The task has already ended with the status " +
                                              std::string(statusText(changed->record->status)) + ".");
    case Kind::gone:
      return failed(kTaskNotFound, std::string(kTaskNotFoundMessage));
    case Kind::unreadable:
    case Kind::undecodable:
      break;
  }
  return failed(kTaskReadFailed, changed->error->description);
}

}  // namespace

int runCancelTask(const CommandContext& context) {
  return runForEachTask(context, "--cancel-task", "Usage: BrambleCLI --cancel-task <task-id>...",
                        [&](const Uuid& id) { return cancelOne(context.platform, id); });
}

}  // namespace bramble
