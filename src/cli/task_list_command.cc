#include "cli/task_list_command.h"

#include <algorithm>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "cli/error_codes.h"
#include "cli/status_command.h"
#include "cli/task_table.h"
#include "cli/unicode_text.h"
#include "store/task_listing.h"
#include "store/task_progress.h"

namespace bramble {
namespace {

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

}  // namespace bramble
