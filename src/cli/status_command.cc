/*
 * Prints the stored record of one task as a line of JSON. The line is built by a function that the
 * listing and cancel commands also use, so a change to it alters their output as well.
 */
#include "cli/status_command.h"

#include <new>

#include "cli/error_codes.h"
#include "model/task_json.h"
#include "store/container.h"
#include "store/task_files.h"

namespace bramble {

std::string taskStatusLine(const CLITaskSnapshot& record) {
  auto encoded = makeStatusLineEncoder().encode(record);
  if (encoded) return std::move(*encoded);
  // Built by hand from the ID and status alone, so the caller gets a line even when the encoder
  // fails.
  return "{\"id\":\"" + record.id.toString() + "\",\"status\":\"" + std::string(statusText(record.status)) + "\"}";
}

int runTaskStatus(const CommandContext& context) {
  static constexpr std::string_view kUsage = "Usage: BrambleCLI --task-status <task-id>";
  auto value = optionValue("--task-status", context.arguments);
  if (!value) return reportFailure(context.output, kInvalidArgs, kUsage);
  auto id = Uuid::parse(*value);
  if (!id) return reportFailure(context.output, kInvalidArgs, kUsage);

  PlatformServices& platform = context.platform;
  // A placeholder holding no task: the value is needed after the try block, and the assignment
  // inside either replaces it or the function returns.
  Result<std::optional<CLITaskSnapshot>> loaded = std::optional<CLITaskSnapshot>();
  try {
    loaded = withTaskStoreLock(platform, [&] { return loadTask(platform, *id); });
  } catch (const std::bad_alloc&) {
    return reportFailure(context.output, kTaskReadFailed, kOutOfMemory);
  }
  if (!loaded) return reportFailure(context.output, kTaskReadFailed, loaded.error().description);
  if (!*loaded) return reportFailure(context.output, kTaskNotFound, kTaskNotFoundMessage);
  return printResult(context.output, taskStatusLine(**loaded));
}

}  // namespace bramble
