/*
 * Renders the stored segments of one succeeded task as subtitles, text or JSON, for standard
 * output or a file. The arguments are checked first, so a usage error is reported before the
 * task's record is loaded. The record is then read under the store lock, and its status decides
 * whether the segments file is opened at all. That file is read, decoded and rendered after the
 * locked call has returned, and the first step that fails ends the command with its own error
 * code.
 */
#include "cli/export_command.h"

#include <cerrno>

#include "base/file_path.h"
#include "cli/enqueue_command.h"
#include "cli/error_codes.h"
#include "cli/task_id_list.h"
#include "store/container.h"
#include "store/task_files.h"
#include "store/task_outputs.h"
#include "transcript/exports.h"
#include "transcript/segments_file.h"

namespace bramble {
namespace {

constexpr std::string_view kExportUsage =
    "Usage: BrambleCLI --export-task <task-id> --as srt|vtt|txt|md|json [--output <file>]";

/// A segments file larger than this is not one: twelve hours of speech with
/// a time for every word take some 10 MiB.
constexpr std::size_t kSegmentsFileLimit = 64 << 20;

/// Why a task that did not succeed has nothing to export; none when it
/// succeeded.
std::optional<std::pair<std::string_view, std::string>> notExportable(const CLITaskSnapshot& record) {
  switch (record.status) {
    case CLIAsyncTaskStatus::succeeded:
      return std::nullopt;
    case CLIAsyncTaskStatus::failed: {
      std::string message = record.errorCode.value_or("");
      // A code "E1" with the detail "disk full" gives "E1: disk full"; the detail alone gets no
      // leading colon. With neither, the message stays empty and reportFailure prints the code
      // line alone.
      if (record.errorDetail) message += (message.empty() ? "" : ": ") + *record.errorDetail;
      return std::pair{kTaskFailed, message};
    }
    case CLIAsyncTaskStatus::cancelled:
      return std::pair{kTaskCancelled, std::string("The task was cancelled.")};
    // Every state not named above counts as unfinished, including one added to the enum later.
    default:
      return std::pair{kTaskNotFinished, "The task is still " + std::string(statusText(record.status)) +
                                             "; wait for it to end first (--wait-task)."};
  }
}

}  // namespace

int runExportTask(const CommandContext& context) {
  const Arguments& arguments = context.arguments;
  PlatformServices& platform = context.platform;
  CommandOutput& output = context.output;
  const auto ids = taskIdList(platform, arguments, "--export-task", {.withValue = {"--as", "--output"}});
  if (!ids) return reportTaskIdListFailure(output, ids.error(), kExportUsage);
  if (ids->size() != 1) return reportFailure(output, kInvalidArgs, kExportUsage);
  // Refers into `ids`, which must therefore outlive every use of `id` below.
  const Uuid& id = ids->front();
  const auto as = optionValue("--as", arguments);
  // A missing "--as" and an unknown format both end as none here, so one check covers them.
  const auto format = as ? parseExportFormat(*as) : std::nullopt;
  if (!format) return reportFailure(output, kInvalidArgs, kExportUsage);
  std::optional<std::string> target;
  // No target means standard output. Asking for the option before its value keeps an "--output"
  // with nothing usable after it a usage error, instead of printing to standard output.
  if (hasArgument(arguments, "--output")) {
    target = optionValue("--output", arguments);
    if (!target) return reportFailure(output, kInvalidArgs, kExportUsage);
    // "-" is standard output, as for most tools that write files; a file
    // named so is "./-".
    if (*target == "-") {
      target.reset();
    } else {
      target = absolutePathOf(*target, platform);
    }
  }

  auto loaded = withTaskStoreLock(platform, [&] { return loadOwnTask(platform, id); });
  if (!loaded) return reportFailure(output, kTaskReadFailed, loaded.error().description);
  // Two layers: the result fails when the record could not be read, while a good result holding
  // none means that there is no such task.
  if (!*loaded) return reportFailure(output, kTaskNotFound, kTaskNotFoundMessage);
  if (const auto refused = notExportable(**loaded)) return reportFailure(output, refused->first, refused->second);

  // Outputs are not task files: the worker writes them without the store
  // lock, atomically, before it records the success read above.
  auto container = appGroupContainerURL(platform);
  if (!container) return reportFailure(output, kSegmentsUnreadable, container.error().description);
  const std::string file =
      path::appendComponent(path::appendComponent(*container, kTranscriptionsDirectoryName), taskSegmentsFileName(id));
  auto bytes = platform.readFile(file, kSegmentsFileLimit);
  // An error number has meaning only within its domain, so both are compared. Any other read error
  // falls through to SEGMENTS_UNREADABLE.
  if (!bytes && bytes.error().domain == kPosixErrorDomain && bytes.error().code == ENOENT) {
    return reportFailure(output, kSegmentsNotFound,
                         "No segments file for this task: " + file +
                             "\nIts worker kept none (an older version); its transcript is in transcriptPath.");
  }
  if (!bytes) return reportFailure(output, kSegmentsUnreadable, bytes.error().description);
  auto transcript = decodeSegmentsFile(*bytes);
  if (!transcript) return reportFailure(output, kSegmentsUnreadable, file + ": " + transcript.error().description);

  // The raw bytes go along with the decoded transcript because one of the formats is the file
  // itself.
  const std::string text = renderExport(*transcript, *bytes, *format);
  if (!target) return writeResult(output, text);
  if (auto written = platform.writeDocument(*target, text); !written) {
    return reportFailure(output, kExportWriteFailed, written.error().description);
  }
  return 0;
}

}  // namespace bramble
