/*
 * Turns the operands of a command into task identifiers and runs the command once for each of
 * them. `runForEachTask` gets the whole list from `taskIdList` first, so a bad, unknown or
 * ambiguous operand ends the command before any task is touched. Starts of identifiers are
 * resolved against file names in the tasks directory, while whole identifiers pass without a look
 * at the store. Each result then goes to a `TaskReporter`, which writes it at once and keeps the
 * highest exit status.
 */
#include "cli/task_id_list.h"

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "base/file_path.h"
#include "cli/error_codes.h"
#include "cli/unicode_text.h"
#include "store/container.h"
#include "store/task_files.h"

namespace bramble {

namespace {

/// Whether `text` is the start of a task identifier's text (letters in
/// either case) of at least `kShortestTaskIdPrefix` and fewer than 36
/// characters.
bool isTaskIdPrefix(std::string_view text) {
  constexpr std::size_t kWhole = 36;
  // A text of 36 characters is no start: `taskIdList` tries `Uuid::parse` first, so one that
  // arrives here at that length is malformed.
  if (text.size() < kShortestTaskIdPrefix || text.size() >= kWhole) return false;
  for (std::size_t at = 0; at < text.size(); ++at) {
    // The hyphens of the 8-4-4-4-12 form. "1234abcd-5" passes, but "1234abcd5" fails at index 8,
    // where only a hyphen may stand.
    const bool hyphen = at == 8 || at == 13 || at == 18 || at == 23;
    const char c = text[at];
    if (hyphen ? c != '-' : !std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// The match with `Uuid::toString` is case-sensitive, so a typed start is brought to capitals
// first.
std::string upperCase(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return upper;
}

}  // namespace

std::expected<std::vector<Uuid>, TaskIdListFailure> taskIdList(PlatformServices& platform, const Arguments& arguments,
                                                               std::string_view command,
                                                               const CommandOptions& options) {
  const auto operands = commandOperands(arguments, command, options);
  if (!operands || operands->empty()) return std::unexpected(TaskIdListFailure{});
  std::vector<std::string> texts;
  // All operands are checked for form before any is looked up, so a malformed last operand gives
  // the usage error even if an earlier one names no task.
  for (const std::string& operand : *operands) {
    std::string text(unicode::trimWhitespaceAndNewlines(operand));
    if (!Uuid::parse(text) && !isTaskIdPrefix(text)) return std::unexpected(TaskIdListFailure{});
    texts.push_back(std::move(text));
  }
  // The stored tasks, listed once and only when a start of an identifier
  // asks for them. Names only: no record is read.
  std::optional<std::vector<Uuid>> stored;
  const auto storedTasks = [&]() -> std::expected<std::vector<Uuid>, TaskIdListFailure> {
    if (stored) return *stored;
    // Set before the directory is read, so a missing directory yields an empty list. After a
    // failed read it is empty too, but the caller gives up then and never uses it.
    stored.emplace();
    auto container = appGroupContainerURL(platform);
    if (!container) return std::unexpected(TaskIdListFailure{kTaskReadFailed, container.error().description});
    auto listing = platform.listDirectory(path::appendComponent(*container, kTasksDirectoryName));
    // No tasks directory means no tasks: the start is then reported as not found, not as a failed
    // read.
    if (!listing && listing.error().domain == kPosixErrorDomain && listing.error().code == ENOENT) return *stored;
    if (!listing) return std::unexpected(TaskIdListFailure{kTaskReadFailed, listing.error().description});
    for (const DirectoryEntry& entry : *listing) {
      const auto id = taskIdOfFileName(entry.name);
      // Two file names that give the same identifier must count once, or a start of it would seem
      // ambiguous.
      if (id && entry.regularFile && std::ranges::find(*stored, *id) == stored->end()) stored->push_back(*id);
    }
    return *stored;
  };
  std::vector<Uuid> ids;
  for (const std::string& text : texts) {
    std::optional<Uuid> id = Uuid::parse(text);
    if (!id) {
      auto tasks = storedTasks();
      if (!tasks) return std::unexpected(std::move(tasks.error()));
      const std::string prefix = upperCase(text);
      std::vector<std::string> matches;
      for (const Uuid& task : *tasks) {
        if (task.toString().starts_with(prefix)) matches.push_back(task.toString());
      }
      if (matches.empty()) {
        return std::unexpected(TaskIdListFailure{kTaskNotFound, "No task id starts with " + text + "."});
      }
      if (matches.size() > 1) {
        // Sorted so that the message does not depend on the order of the directory listing.
        std::ranges::sort(matches);
        std::string message =
            "The id " + text + " is the start of " + std::to_string(matches.size()) + " task ids; give more of it:";
        for (const std::string& match : matches) message += "\n  " + match;
        return std::unexpected(TaskIdListFailure{kTaskIdAmbiguous, std::move(message)});
      }
      id = Uuid::parse(matches.front());
    }
    // A task named twice is one task: "--retry-task X X" makes one new task.
    if (std::ranges::find(ids, *id) == ids.end()) ids.push_back(*id);
  }
  return ids;
}

// An empty code marks a command line that cannot be used; `message` is then empty as well, and
// `usage` is printed instead.
int reportTaskIdListFailure(CommandOutput& output, const TaskIdListFailure& failure, std::string_view usage) {
  if (failure.code.empty()) return reportFailure(output, kInvalidArgs, usage);
  return reportFailure(output, failure.code, failure.message);
}

void TaskReporter::report(const Uuid& id, const TaskReport& report) {
  int status = 0;
  if (report.line) status = printResult(output_, *report.line);
  // Not an alternative to the line above: a report may hold both, and the higher of the two
  // statuses counts.
  if (!report.code.empty()) {
    status =
        std::max(status, reportFailure(output_, report.code,
                                       several_ ? id.toString() + (report.message.empty() ? "" : ": ") + report.message
                                                : report.message));
  }
  // The status never goes down: tasks that end with 0, 2 and 1 leave 2.
  status_ = std::max(status_, status);
}

int runForEachTask(const CommandContext& context, std::string_view command, std::string_view usage,
                   const std::function<TaskReport(const Uuid&)>& one, const CommandOptions& options) {
  const auto ids = taskIdList(context.platform, context.arguments, command, options);
  if (!ids) return reportTaskIdListFailure(context.output, ids.error(), usage);
  TaskReporter reporter(context.output, ids->size());
  // Each task is reported before the next one starts, and a failure does not stop the tasks after
  // it.
  for (const Uuid& id : *ids) reporter.report(id, one(id));
  return reporter.exitStatus();
}

}  // namespace bramble
