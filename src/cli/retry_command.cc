/*
 * Queues ended tasks again by building a new enqueue request from each stored record. The store
 * lock covers only the reading of the record; the enqueue is called after that. Each task yields
 * its own report, and running out of memory becomes a report too, once the enqueue's partial work
 * has been taken back.
 */
#include "cli/retry_command.h"

#include <new>

#include "cli/enqueue_command.h"
#include "cli/error_codes.h"
#include "cli/task_id_list.h"
#include "launcher/app_bundle.h"
#include "model/task_lifecycle.h"
#include "store/container.h"
#include "store/task_files.h"

namespace bramble {
namespace {

constexpr std::string_view kRetryUsage = "Usage: BrambleCLI --retry-task <task-id>... [--app-bundle <Bramble.app>]";

TaskReport retryOne(PlatformServices& platform, AudioCheck& audio, const Uuid& id,
                    const std::optional<std::string>& appBundle) {
  // Lives outside the try block so that the handler can still read it. It starts with
  // TASK_READ_FAILED, the right code if memory runs out while the record is loaded, before the
  // enqueue has received it.
  EnqueueProgress progress{kTaskReadFailed, std::nullopt};
  try {
    auto loaded = withTaskStoreLock(platform, [&] { return loadOwnTask(platform, id); });
    if (!loaded) return {std::nullopt, kTaskReadFailed, loaded.error().description};
    if (!*loaded) return {std::nullopt, kTaskNotFound, std::string(kTaskNotFoundMessage)};
    const CLITaskSnapshot& record = **loaded;
    if (!isRetryable(record.status)) {
      // Only success needs its own wording; a queued task reads "The task is queued; only a failed
      // or cancelled task can be retried."
      const std::string state = record.status == CLIAsyncTaskStatus::succeeded
                                    ? "The task succeeded"
                                    : "The task is " + std::string(statusText(record.status));
      return {std::nullopt, kTaskNotRetryable, state + "; only a failed or cancelled task can be retried."};
    }
    // The stored format is one the enqueue wrote; anything else is read as
    // "--format" would read it.
    const TranscriptionRequest request{record.audioPath, record.language, parseOutputFormat(record.outputFormat),
                                       record.summarize, appBundle,       record.id};
    auto enqueued = enqueueTranscription(platform, audio, request, progress);
    if (!enqueued) return {std::nullopt, enqueued.error().code, enqueued.error().message};
    return {"TASK_ID=" + enqueued->toString(), {}, {}};
  } catch (const std::bad_alloc&) {
    takeBackAfterOutOfMemory(platform, progress);
    return {std::nullopt, progress.step, std::string(kOutOfMemory)};
  }
}

}  // namespace

int runRetryTask(const CommandContext& context) {
  // Read once and applied to every task of the command; none when the option is not given.
  const std::optional<std::string> appBundle = optionValue(kAppBundleOption, context.arguments);
  return runForEachTask(context, "--retry-task", kRetryUsage,
                        [&](const Uuid& id) { return retryOne(context.platform, context.audio, id, appBundle); },
                        {.withValue = {kAppBundleOption}});
}

}  // namespace bramble
