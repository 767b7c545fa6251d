#include "cli/task_commands.h"

#include <algorithm>
#include <cerrno>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/file_path.h"
#include "cli/error_codes.h"
#include "cli/status_command.h"
#include "cli/task_id_list.h"
#include "cli/task_table.h"
#include "cli/unicode_text.h"
#include "model/task_lifecycle.h"
#include "store/container.h"
#include "store/retry_links.h"
#include "store/task_change.h"
#include "store/task_files.h"
#include "store/task_listing.h"
#include "store/task_outputs.h"
#include "store/task_progress.h"

namespace bramble {
namespace {

/// What a command decided while it held the store lock; acted on (printed,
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

/// The states that "--list-tasks" shows.
struct StatusFilter {
  /// Empty: every state (no "--status").
  std::vector<CLIAsyncTaskStatus> states;
  bool passes(CLIAsyncTaskStatus status) const {
    return states.empty() || std::ranges::find(states, status) != states.end();
  }
};

constexpr std::string_view kListUsage = "Usage: BrambleCLI --list-tasks [--status <state>[,<state>...]] [--table]";

/// "the states are queued, running, ... and cancelled".
std::string validStates() {
  std::string text = "the states are ";
  for (std::size_t i = 0; i < kAllTaskStatuses.size(); ++i) {
    if (i > 0) text += i + 1 == kAllTaskStatuses.size() ? " and " : ", ";
    text += statusText(kAllTaskStatuses[i]);
  }
  return text;
}

/// The states named by "--status": comma-separated, each trimmed, in any
/// letter case (as "--format" takes its value). On a usage error, the
/// message: a name that is no state (which then names the valid ones), an
/// empty one, or the option without a usable value, since a filter that
/// silently matched everything would let a script act on tasks it did not
/// mean.
std::expected<StatusFilter, std::string> statusFilter(const Arguments& arguments) {
  StatusFilter filter;
  if (!hasArgument(arguments, "--status")) return filter;
  auto value = optionValue("--status", arguments);
  if (!value) return std::unexpected(std::string(kListUsage));
  std::string_view rest = *value;
  for (;;) {
    const std::size_t comma = rest.find(',');
    const std::string_view name = unicode::trimWhitespaceAndNewlines(rest.substr(0, comma));
    const auto state = statusFromText(unicode::toLower(name));
    if (!state) {
      return std::unexpected("Unknown state \"" + std::string(name) + "\"; " + validStates() + ".\n" +
                             std::string(kListUsage));
    }
    filter.states.push_back(*state);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return filter;
}

/// A reason on one line, whatever the platform's text held.
std::string oneLine(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

/// True when `file` names an entry directly inside `directory` (no "." or
/// ".." on the way), the only place whose files a removal may delete.
bool directlyInside(const std::string& file, const std::string& directory) {
  const std::string name = path::lastComponent(file);
  return !name.empty() && name != "." && name != ".." && name != "/" && path::removeLastComponent(file) == directory &&
         path::appendComponent(directory, name) == file;
}

}  // namespace

int runListTasks(const CommandContext& context) {
  const auto filter = statusFilter(context.arguments);
  if (!filter) return reportFailure(context.output, kInvalidArgs, filter.error());
  auto listing = listTasks(context.platform);
  if (!listing) return reportFailure(context.output, kTaskReadFailed, listing.error().description);
  for (const UnreadableTaskFile& file : listing->unreadable) {
    context.output.writeErr("Warning: " + file.name + ": " + oneLine(file.reason) + "\n");
  }
  std::vector<CLITaskSnapshot> shown;
  for (CLITaskSnapshot& record : listing->tasks) {
    if (filter->passes(record.status)) shown.push_back(std::move(record));
  }
  if (hasArgument(context.arguments, "--table")) {
    PlatformServices& platform = context.platform;
    return writeResult(context.output, taskTable(shown, platform.now(), [&platform](const Uuid& id) {
                         return readTaskProgress(platform, id);
                       }));
  }
  std::string text;
  for (const CLITaskSnapshot& record : shown) {
    text += taskStatusLine(record);
    text += '\n';
  }
  return writeResult(context.output, text);
}

namespace {

/// A report of what was decided under the lock: the changed record's line
/// on success, else the failure.
TaskReport reportOf(const LockedOutcome& outcome, std::optional<std::string> line) {
  if (!outcome.code.empty()) return {std::nullopt, outcome.code, outcome.message};
  return {std::move(line), {}, {}};
}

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

int runCancelTask(const CommandContext& context) {
  return runForEachTask(context, "--cancel-task", "Usage: BrambleCLI --cancel-task <task-id>...",
                        [&](const Uuid& id) { return cancelOne(context.platform, id); });
}

int runRemoveTask(const CommandContext& context) {
  return runForEachTask(context, "--remove-task", "Usage: BrambleCLI --remove-task <task-id>...",
                        [&](const Uuid& id) { return removeOne(context.platform, id); });
}

int runVersion(const CommandContext& context) { return printResult(context.output, "BrambleCLI " BRAMBLE_VERSION); }

}  // namespace bramble
