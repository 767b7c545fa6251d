#include "cli/task_commands.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/file_path.h"
#include "cli/output.h"
#include "cli/status_command.h"
#include "cli/unicode_text.h"
#include "model/task_lifecycle.h"
#include "store/container.h"
#include "store/task_files.h"
#include "store/task_listing.h"
#include "store/task_progress.h"

namespace bramble {
namespace {

constexpr std::string_view kNotFoundMessage = "No task exists for the provided task id.";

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
  if (!lock) return failure("TASK_READ_FAILED", lock.error().description);
  auto loaded = loadTask(platform, id);
  if (!loaded) return failure("TASK_READ_FAILED", loaded.error().description);
  if (!*loaded) return failure("TASK_NOT_FOUND", std::string(kNotFoundMessage));
  return decide(**loaded);
}

/// The task identifier after `option`, or INVALID_ARGS with `usage`.
Uuid taskIdArgument(const Arguments& arguments, std::string_view option, std::string_view usage) {
  auto value = optionValue(option, arguments);
  if (!value) failAndExit(kInvalidArgs, usage);
  auto id = Uuid::parse(*value);
  if (!id) failAndExit(kInvalidArgs, usage);
  return *id;
}

/// The states named by "--status": comma-separated, each trimmed. None when
/// the option is absent. A name that is no state, an empty one, or the
/// option without a usable value is a usage error: a filter that silently
/// matched everything would let a script act on tasks it did not mean.
std::optional<std::vector<CLIAsyncTaskStatus>> statusFilter(const Arguments& arguments, std::string_view usage) {
  if (!hasArgument(arguments, "--status")) return std::nullopt;
  auto value = optionValue("--status", arguments);
  if (!value) failAndExit(kInvalidArgs, usage);
  std::vector<CLIAsyncTaskStatus> states;
  std::string_view rest = *value;
  for (;;) {
    const std::size_t comma = rest.find(',');
    const auto state = statusFromText(unicode::trimWhitespaceAndNewlines(rest.substr(0, comma)));
    if (!state) failAndExit(kInvalidArgs, usage);
    states.push_back(*state);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return states;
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

void runListTasks(const Arguments& arguments, PlatformServices& platform) {
  static constexpr std::string_view kUsage = "Usage: BrambleCLI --list-tasks [--status <state>[,<state>...]]";
  const auto filter = statusFilter(arguments, kUsage);
  auto listing = listTasks(platform);
  if (!listing) failAndExit("TASK_READ_FAILED", listing.error().description);
  for (const UnreadableTaskFile& file : listing->unreadable) {
    writeToStandardError("Warning: " + file.name + ": " + oneLine(file.reason) + "\n");
  }
  std::string text;
  for (const CLITaskSnapshot& record : listing->tasks) {
    if (filter && std::ranges::find(*filter, record.status) == filter->end()) continue;
    text += taskStatusLine(record);
    text += '\n';
  }
  writeAndExit(text);
}

void runCancelTask(const Arguments& arguments, PlatformServices& platform) {
  const Uuid id = taskIdArgument(arguments, "--cancel-task", "Usage: BrambleCLI --cancel-task <task-id>");
  const LockedOutcome outcome = withLockedTask(platform, id, [&](const CLITaskSnapshot& record) -> LockedOutcome {
    // A worker that runs the task sees this at its next look at the record,
    // stops, and never writes over it.
    auto cancelled = cancelTask(record, platform.now());
    if (!cancelled) {
      return failure("TASK_ALREADY_FINISHED",
                     "The task has already ended with the status " + std::string(statusText(record.status)) + ".");
    }
    auto tasks = ensureContainerDirectory(platform, kTasksDirectoryName);
    if (!tasks) return failure("TASK_UPDATE_FAILED", tasks.error().description);
    if (auto stored = storeTaskRecord(platform, taskFilePath(*tasks, id), *cancelled); !stored) {
      return failure("TASK_UPDATE_FAILED", stored.error().description);
    }
    return {{}, {}, std::move(*cancelled)};
  });
  if (!outcome.code.empty()) failAndExit(outcome.code, outcome.message);
  printAndExit(taskStatusLine(*outcome.record));
}

void runRemoveTask(const Arguments& arguments, PlatformServices& platform) {
  const Uuid id = taskIdArgument(arguments, "--remove-task", "Usage: BrambleCLI --remove-task <task-id>");
  const LockedOutcome outcome = withLockedTask(platform, id, [&](const CLITaskSnapshot& record) -> LockedOutcome {
    if (!hasEnded(record.status)) {
      return failure("TASK_NOT_FINISHED", "The task is still " + std::string(statusText(record.status)) +
                                              "; cancel it or wait for it to end first.");
    }
    // Outputs first: should one of them resist, the record that names it
    // stays, and the removal can be tried again.
    auto container = appGroupContainerURL(platform);
    if (!container) return failure("TASK_READ_FAILED", container.error().description);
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
      if (!removed) return failure("TASK_REMOVE_FAILED", removed.error().description);
    }
    if (auto deleted = deleteTask(platform, id); !deleted) {
      return failure("TASK_REMOVE_FAILED", deleted.error().description);
    }
    return {};
  });
  if (!outcome.code.empty()) failAndExit(outcome.code, outcome.message);
  removeTaskProgress(platform, id);
  printAndExit("REMOVED=" + id.toString());
}

void runVersion() { printAndExit("BrambleCLI " BRAMBLE_VERSION); }

}  // namespace bramble
