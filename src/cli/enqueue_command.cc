#include "cli/enqueue_command.h"

#include <new>

#include "base/file_path.h"
#include "cli/error_codes.h"
#include "cli/unicode_text.h"
#include "launcher/app_bundle.h"
#include "launcher/worker_launcher.h"
#include "store/container.h"
#include "store/task_files.h"

namespace bramble {
namespace {

constexpr std::string_view kEnqueueUsage =
    "Usage: BrambleCLI --enqueue-transcription --audio <path> --language <code> [--format txt|md|docx] "
    "[--summary] [--app-bundle <Bramble.app>]";

/// The "--audio" value as an absolute path; no link is resolved and "." or
/// ".." stay, so the stored path names exactly the file that was tested.
std::string audioPathFrom(const std::string& value, PlatformServices& platform) {
  if (value.starts_with('/')) return value;
  auto directory = platform.currentDirectory();
  if (!directory) return value;
  return path::makeAbsolute(value, *directory);
}

/// Removes the task again; any failure of that is deliberately dropped, as
/// the launch error is what the caller must hear about.
void takeBack(PlatformServices& platform, const Uuid& id) {
  (void)withTaskStoreLock(platform, [&] { return deleteTask(platform, id); });
}

}  // namespace

CLIOutputFormat parseOutputFormat(const std::optional<std::string>& value) {
  if (!value) return CLIOutputFormat::txt;
  const std::string lowered = unicode::toLower(*value);
  const std::string_view format = unicode::trimWhitespaceAndNewlines(lowered);
  if (format == "md" || format == "markdown") return CLIOutputFormat::md;
  if (format == "docx" || format == "word") return CLIOutputFormat::docx;
  return CLIOutputFormat::txt;
}

int runEnqueueTranscription(const CommandContext& context) {
  const Arguments& arguments = context.arguments;
  PlatformServices& platform = context.platform;
  CommandOutput& output = context.output;
  // The code reported should memory run out: that of the step under way, as
  // for any other failure of it.
  std::string_view step = kInvalidArgs;
  std::optional<Uuid> stored;
  try {
    const std::vector<std::string> audioValues = optionValues("--audio", arguments);
    if (audioValues.size() != 1) return reportFailure(output, kInvalidArgs, kEnqueueUsage);
    const std::optional<std::string> language = optionValue("--language", arguments);
    if (!language) return reportFailure(output, kInvalidArgs, kEnqueueUsage);

    step = kAudioUnreadable;
    const std::string audioPath = audioPathFrom(audioValues.front(), platform);
    if (!platform.fileExists(audioPath)) {
      return reportFailure(output, kAudioNotFound, "Audio file not found.\nPath: " + audioPath);
    }
    if (!platform.audioFileOpensForReading(audioPath)) {
      return reportFailure(output, kAudioUnreadable, "Audio file cannot be read.\nPath: " + audioPath);
    }

    step = kTaskCreateFailed;
    const CLIOutputFormat format = parseOutputFormat(optionValue("--format", arguments));
    const bool summarize = hasArgument(arguments, "--summary");
    auto task = createTask(platform, audioPath, *language, format, summarize);
    if (!task) return reportFailure(output, kTaskCreateFailed, task.error().description);
    stored = task->id;

    step = kWorkerLaunchFailed;
    std::vector<std::string> lookedAt;
    auto bundle = resolveAppBundle(platform, optionValue(kAppBundleOption, arguments), &lookedAt);
    if (!bundle) {
      takeBack(platform, task->id);
      // The first line is the one scripts match on; the places follow it.
      std::string message(kBundleNotFoundMessage);
      message += "\nLooked in:";
      for (const std::string& place : lookedAt) message += "\n  " + place;
      return reportFailure(output, kWorkerLaunchFailed, message);
    }
    const Result<void> launched = launchWorkerIfNeeded(platform, *bundle);
    if (!launched) {
      takeBack(platform, task->id);
      return reportFailure(output, kWorkerLaunchFailed, launched.error().description);
    }
    return printResult(output, "TASK_ID=" + task->id.toString());
  } catch (const std::bad_alloc&) {
    // A task stored before the failure is taken back, as after a failed
    // launch: its identifier was never handed out.
    if (stored) {
      try {
        takeBack(platform, *stored);
      } catch (const std::bad_alloc&) {}
    }
    return reportFailure(output, step, kOutOfMemory);
  }
}

}  // namespace bramble
