#include "cli/wait_command.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "base/decimal.h"
#include "cli/error_codes.h"
#include "cli/status_command.h"
#include "cli/task_id_list.h"
#include "launcher/app_bundle.h"

namespace bramble {
namespace {

constexpr std::string_view kUsage = "Usage: BrambleCLI --wait-task <task-id>... [--timeout <seconds>]";

/// "mm:ss", or "h:mm:ss" from an hour on.
std::string clockText(double seconds) {
  const long whole = std::lround(std::floor(std::max(0.0, seconds)));
  char text[32];
  if (whole >= 3600) {
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", whole / 3600, whole / 60 % 60, whole % 60);
  } else {
    std::snprintf(text, sizeof text, "%02ld:%02ld", whole / 60, whole % 60);
  }
  return text;
}

}  // namespace

std::optional<std::chrono::milliseconds> parseTimeout(std::string_view text) {
  const std::optional<double> seconds = takeDecimal(text);
  if (!seconds || !text.empty() || *seconds > 1e9) return std::nullopt;
  // Rounded to the nearest millisecond (the value is never negative; the tool
  // links no maths library for lround).
  // NOLINTNEXTLINE(bugprone-incorrect-roundings)
  return std::chrono::milliseconds(static_cast<long long>(*seconds * 1000 + 0.5));
}

std::string progressLine(const TaskWaitState& state) {
  std::string line(statusText(state.status));
  if (state.progress && state.progress->totalSeconds > 0) {
    const auto& progress = *state.progress;
    const int percent = static_cast<int>(std::floor(100 * progress.doneSeconds / progress.totalSeconds));
    line += "  " + std::to_string(std::clamp(percent, 0, 100)) + " %  " + clockText(progress.doneSeconds) + " of " +
            clockText(progress.totalSeconds);
  }
  line += "  waited " + clockText(std::chrono::duration<double>(state.elapsed).count());
  return line;
}

namespace {

/// How one task's wait ended, as a report: the final record, then
/// TASK_FAILED or TASK_CANCELLED when it did not succeed.
TaskReport reportOf(const TaskWaitOutcome& outcome, const Arguments& arguments) {
  switch (outcome.kind) {
    case TaskWaitOutcome::Kind::readFailed:
      return {std::nullopt, kTaskReadFailed, outcome.message};
    case TaskWaitOutcome::Kind::launchFailed:
      return {std::nullopt, kWorkerLaunchFailed, outcome.message};
    case TaskWaitOutcome::Kind::notFound:
      return {std::nullopt, kTaskNotFound, std::string(kTaskNotFoundMessage)};
    case TaskWaitOutcome::Kind::timedOut:
      return {std::nullopt, kWaitTimedOut,
              "The task is still " + std::string(statusText(outcome.record->status)) + " after " +
                  *optionValue("--timeout", arguments) + " seconds."};
    case TaskWaitOutcome::Kind::ended:
      break;
  }
  const CLITaskSnapshot& record = *outcome.record;
  // The record comes first, on standard output, so that a script sees what
  // happened; the error line then makes the run a failure.
  TaskReport report{taskStatusLine(record), {}, {}};
  if (record.status == CLIAsyncTaskStatus::cancelled) {
    report.code = kTaskCancelled;
    report.message = "The task was cancelled.";
  } else if (record.status != CLIAsyncTaskStatus::succeeded) {
    report.code = kTaskFailed;
    report.message = record.errorCode.value_or("");
    if (record.errorDetail) report.message += (report.message.empty() ? "" : ": ") + *record.errorDetail;
  }
  return report;
}

}  // namespace

int runWaitTask(const CommandContext& context) {
  const Arguments& arguments = context.arguments;
  CommandOutput& output = context.output;
  const auto ids =
      taskIdList(context.platform, arguments, "--wait-task", {.withValue = {"--timeout", kAppBundleOption}});
  if (!ids) return reportTaskIdListFailure(output, ids.error(), kUsage);

  TaskWaitOptions options;
  // Given without a usable value it is an error, not "no timeout": a script
  // whose variable came out empty must not wait for ever.
  if (hasArgument(arguments, "--timeout")) {
    auto text = optionValue("--timeout", arguments);
    if (!text) return reportFailure(output, kInvalidArgs, kUsage);
    options.timeout = parseTimeout(*text);
    if (!options.timeout) return reportFailure(output, kInvalidArgs, kUsage);
  }
  options.appBundleOption = optionValue(kAppBundleOption, arguments);
  const bool drawing = context.platform.standardErrorIsTerminal();
  if (drawing) {
    // The line is drawn in place: back to its start, the text, then the
    // rest of the old line cleared.
    options.observer = [&output](const TaskWaitState& state) {
      output.writeErr("\r" + progressLine(state) + "\x1b[K");
    };
  }

  // One after the other, in the order given: the run ends when the last has
  // ended, and each record is printed as soon as those before it are. The
  // timeout counts for the whole run; once it has passed, each task left is
  // looked at once.
  const MonotonicInstant start = context.platform.monotonicNow();
  const std::optional<std::chrono::milliseconds> timeout = options.timeout;
  TaskReporter reporter(output, ids->size());
  for (const Uuid& id : *ids) {
    if (timeout) {
      const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(context.platform.monotonicNow() - start);
      options.timeout = std::max(std::chrono::milliseconds(0), *timeout - spent);
    }
    const TaskWaitOutcome outcome = waitForTask(context.platform, id, options);
    if (drawing) output.writeErr("\r\x1b[K");
    reporter.report(id, reportOf(outcome, arguments));
  }
  return reporter.exitStatus();
}

}  // namespace bramble
