/*
 * Turns an enqueue request into a stored task with a worker to run it. The command checks its
 * arguments, then enqueueTranscription checks the audio, stores the task and launches the worker,
 * in that order. Both share an EnqueueProgress, which is updated before each step so that a
 * std::bad_alloc caught further up can still be reported with the right code and the stored task
 * removed.
 */
#include "cli/enqueue_command.h"

#include <new>

#include "base/file_path.h"
#include "cli/error_codes.h"
#include "cli/unicode_text.h"
#include "launcher/app_bundle.h"
#include "launcher/worker_launcher.h"
#include "store/container.h"
#include "store/retry_links.h"
#include "store/task_files.h"

namespace bramble {
namespace {

constexpr std::string_view kEnqueueUsage =
    "Usage: BrambleCLI --enqueue-transcription --audio <path> --language <code> [--format txt|md|docx] "
    "[--summary] [--app-bundle <Bramble.app>]";

}  // namespace

std::string absolutePathOf(const std::string& value, PlatformServices& platform) {
  if (value.starts_with('/')) return value;
  auto directory = platform.currentDirectory();
  if (!directory) return value;
  return path::makeAbsolute(value, *directory);
}

// With two places, the result is four lines: the fixed message, "Looked in:", and each place
// indented by two spaces.
std::string bundleNotFoundMessage(const std::vector<std::string>& lookedAt) {
  // The first line is the one scripts match on; the places follow it.
  std::string message(kBundleNotFoundMessage);
  message += "\nLooked in:";
  for (const std::string& place : lookedAt) message += "\n  " + place;
  return message;
}

namespace {

/// Removes the task again; any failure of that is deliberately dropped, as
/// the failure that made the caller take it back is what must be heard.
void takeBack(PlatformServices& platform, const Uuid& id) {
  (void)withTaskStoreLock(platform, [&] { return deleteTask(platform, id); });
}

}  // namespace

void takeBackAfterOutOfMemory(PlatformServices& platform, const EnqueueProgress& progress) {
  if (!progress.stored) return;
  // Taking the task back may need memory itself, and this is called from a catch block, so a
  // second std::bad_alloc must not escape and cost the caller its error report.
  try {
    takeBack(platform, *progress.stored);
  } catch (const std::bad_alloc&) {}
}

// Expected failures come back as a value and remove the task here; std::bad_alloc passes through,
// and the caller must then call takeBackAfterOutOfMemory with the same `progress`.
std::expected<Uuid, EnqueueFailure> enqueueTranscription(PlatformServices& platform, AudioCheck& audio,
                                                         const TranscriptionRequest& request,
                                                         EnqueueProgress& progress) {
  const auto fail = [](std::string_view code, std::string message) {
    return std::unexpected(EnqueueFailure{code, std::move(message)});
  };
  progress.step = kAudioUnreadable;
  // Existence is tested first so that a missing file gets its own code rather than the one for
  // unreadable audio.
  if (!platform.fileExists(request.audioPath)) {
    return fail(kAudioNotFound, "Audio file not found.\nPath: " + request.audioPath);
  }
  if (!audio.audioFileOpensForReading(request.audioPath)) {
    return fail(kAudioUnreadable, "Audio file cannot be read.\nPath: " + request.audioPath);
  }

  progress.step = kTaskCreateFailed;
  Uuid id;
  // False when a retry made by another run is given: not this run's to take back.
  bool made = true;
  if (request.retryOf) {
    auto retry = createRetryTask(platform, *request.retryOf, request.audioPath, request.language, request.format,
                                 request.summarize);
    if (!retry) return fail(kTaskCreateFailed, retry.error().description);
    id = retry->record.id;
    made = retry->made;
  } else {
    auto task = createTask(platform, request.audioPath, request.language, request.format, request.summarize);
    if (!task) return fail(kTaskCreateFailed, task.error().description);
    id = task->id;
  }
  // Recorded before anything else can allocate, so that running out of memory while finding or
  // launching the worker still leads to the removal of the task. It stays empty for another run's
  // retry, which must survive this run's failure.
  if (made) progress.stored = id;

  progress.step = kWorkerLaunchFailed;
  std::vector<std::string> lookedAt;
  auto bundle = resolveAppBundle(platform, request.appBundleOption, &lookedAt);
  if (!bundle) {
    // `progress.stored` stays set, so if building the message runs out of memory, the caller's
    // handler tries the removal again and drops its result.
    if (made) takeBack(platform, id);
    return fail(kWorkerLaunchFailed, bundleNotFoundMessage(lookedAt));
  }
  const Result<void> launched = launchWorkerIfNeeded(platform, *bundle);
  if (!launched) {
    if (made) takeBack(platform, id);
    return fail(kWorkerLaunchFailed, launched.error().description);
  }
  return id;
}

CLIOutputFormat parseOutputFormat(const std::optional<std::string>& value) {
  if (!value) return CLIOutputFormat::txt;
  // `format` is a view, so the lowered text needs a name that outlives it. " MarkDown " ends up as
  // "markdown" and gives md, while "txt" and "text" have no test of their own and reach the last
  // return with the unknown words.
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
  EnqueueProgress progress{kInvalidArgs, std::nullopt};
  try {
    // All values are collected, not just the first, so that two audio files are a usage error
    // instead of one being ignored. Blank values are not counted.
    const std::vector<std::string> audioValues = optionValues("--audio", arguments);
    if (audioValues.size() != 1) return reportFailure(output, kInvalidArgs, kEnqueueUsage);
    const std::optional<std::string> language = optionValue("--language", arguments);
    if (!language) return reportFailure(output, kInvalidArgs, kEnqueueUsage);

    // Set before the request is built, so running out of memory while copying the path or options
    // is no longer reported as INVALID_ARGS.
    progress.step = kAudioUnreadable;
    // `retryOf` keeps its default of none, so this command creates a new task and never joins
    // another run's retry.
    const TranscriptionRequest request{absolutePathOf(audioValues.front(), platform), *language,
                                       parseOutputFormat(optionValue("--format", arguments)),
                                       hasArgument(arguments, "--summary"), optionValue(kAppBundleOption, arguments)};
    auto enqueued = enqueueTranscription(platform, context.audio, request, progress);
    if (!enqueued) return reportFailure(output, enqueued.error().code, enqueued.error().message);
    return printResult(output, "TASK_ID=" + enqueued->toString());
  } catch (const std::bad_alloc&) {
    // By now unwinding has freed what the try block held, which leaves the removal a better chance
    // of finding memory. It runs before the report because the user never received the id.
    takeBackAfterOutOfMemory(platform, progress);
    return reportFailure(output, progress.step, kOutOfMemory);
  }
}

}  // namespace bramble
