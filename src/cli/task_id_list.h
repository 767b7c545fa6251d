#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/uuid.h"
#include "cli/arguments.h"
#include "cli/command.h"
#include "cli/command_operands.h"
#include "cli/output.h"
#include "platform/platform_services.h"

namespace bramble {

/// The fewest characters of a task identifier that stand for it: the table
/// of "--list-tasks --table" shows this many.
inline constexpr std::size_t kShortestTaskIdPrefix = 8;

/// Why `taskIdList` gives no identifiers.
struct TaskIdListFailure {
  /// Empty: the command line cannot be used (INVALID_ARGS with the command's
  /// usage line). Otherwise the code of the error, with `message`.
  std::string_view code;
  std::string message;
};

/// The operands of `command` as task identifiers, each trimmed, in the order
/// given, each task once however often it is named. An operand is a whole
/// identifier, or the start of one, of at least `kShortestTaskIdPrefix`
/// characters in either letter case, that names exactly one stored task
/// (looked up in "CLITasks"). Fails with a usage error, as for
/// `commandOperands`, when there is no operand or one is neither; and, before
/// anything is done, with TASK_NOT_FOUND for a start that names no task and
/// TASK_ID_AMBIGUOUS, listing the matches, for one that names several.
std::expected<std::vector<Uuid>, TaskIdListFailure> taskIdList(PlatformServices& platform, const Arguments& arguments,
                                                               std::string_view command,
                                                               const CommandOptions& options = {});

/// Reports `failure` of `taskIdList`: `usage` with INVALID_ARGS, or the
/// failure's code and message. The exit status.
int reportTaskIdListFailure(CommandOutput& output, const TaskIdListFailure& failure, std::string_view usage);

/// What a command came to for one of its tasks: a line for standard output
/// (without its line feed), a failure, or both (the line comes first).
struct TaskReport {
  std::optional<std::string> line;
  std::string_view code;  // empty: no failure
  std::string message;
};

/// Writes the reports of a command's tasks as each is known, in the order
/// the identifiers were given, and keeps the worst exit status. With one
/// task the output is exactly that of a command that takes one; with
/// several, a failure's message starts with "<ID>: ", since its line does
/// not say which task it is about.
class TaskReporter {
 public:
  TaskReporter(CommandOutput& output, std::size_t tasks) : output_(output), several_(tasks > 1) {}

  void report(const Uuid& id, const TaskReport& report);

  /// 0 when every task went well, else the highest status of a failure.
  int exitStatus() const { return status_; }

 private:
  CommandOutput& output_;
  bool several_;
  int status_ = 0;
};

/// A command over the task identifiers after `command`: INVALID_ARGS with
/// `usage` unless `taskIdList` takes the command line, else `one` for each
/// identifier in the order given, reported by a `TaskReporter`. The exit
/// status.
int runForEachTask(const CommandContext& context, std::string_view command, std::string_view usage,
                   const std::function<TaskReport(const Uuid&)>& one, const CommandOptions& options = {});

}  // namespace bramble
