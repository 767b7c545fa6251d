#include "cli/task_id_list.h"

#include <algorithm>

#include "cli/error_codes.h"
#include "cli/unicode_text.h"

namespace bramble {

std::optional<std::vector<std::string>> commandOperands(const Arguments& arguments, std::string_view command,
                                                        const CommandOptions& options) {
  const auto named = [](std::initializer_list<std::string_view> names, std::string_view element) {
    return std::ranges::find(names, element) != names.end();
  };
  const auto word = std::ranges::find(arguments, command);
  if (word == arguments.end()) return std::nullopt;
  std::vector<bool> used(arguments.size(), false);
  used[0] = true;  // the program path
  std::size_t index = static_cast<std::size_t>(word - arguments.begin());
  used[index] = true;
  std::vector<std::string> operands;
  for (++index; index < arguments.size() && !arguments[index].starts_with("--"); ++index) {
    operands.push_back(arguments[index]);
    used[index] = true;
  }
  for (std::size_t at = 1; at < arguments.size(); ++at) {
    if (used[at]) continue;
    if (named(options.flags, arguments[at])) {
      used[at] = true;
    } else if (named(options.withValue, arguments[at]) && at + 1 < arguments.size()) {
      used[at] = used[at + 1] = true;
      ++at;
    } else {
      return std::nullopt;
    }
  }
  return operands;
}

std::optional<std::vector<Uuid>> taskIdList(const Arguments& arguments, std::string_view command,
                                            const CommandOptions& options) {
  const auto operands = commandOperands(arguments, command, options);
  if (!operands || operands->empty()) return std::nullopt;
  std::vector<Uuid> ids;
  for (const std::string& operand : *operands) {
    auto id = Uuid::parse(unicode::trimWhitespaceAndNewlines(operand));
    if (!id) return std::nullopt;
    ids.push_back(*id);
  }
  return ids;
}

void TaskReporter::report(const Uuid& id, const TaskReport& report) {
  int status = 0;
  if (report.line) status = printResult(output_, *report.line);
  if (!report.code.empty()) {
    status =
        std::max(status, reportFailure(output_, report.code,
                                       several_ ? id.toString() + (report.message.empty() ? "" : ": ") + report.message
                                                : report.message));
  }
  status_ = std::max(status_, status);
}

int runForEachTask(const CommandContext& context, std::string_view command, std::string_view usage,
                   const std::function<TaskReport(const Uuid&)>& one, const CommandOptions& options) {
  const auto ids = taskIdList(context.arguments, command, options);
  if (!ids) return reportFailure(context.output, kInvalidArgs, usage);
  TaskReporter reporter(context.output, ids->size());
  for (const Uuid& id : *ids) reporter.report(id, one(id));
  return reporter.exitStatus();
}

}  // namespace bramble
