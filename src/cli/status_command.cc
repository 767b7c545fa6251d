#include "cli/status_command.h"

#include <new>

#include "cli/output.h"
#include "model/task_json.h"
#include "store/container.h"
#include "store/task_files.h"

namespace bramble {

std::string taskStatusLine(const CLITaskSnapshot& record) {
  auto encoded = makeStatusLineEncoder().encode(record);
  if (encoded) return std::move(*encoded);
  return "{\"id\":\"" + record.id.toString() + "\",\"status\":\"" + std::string(statusText(record.status)) + "\"}";
}

void runTaskStatus(const Arguments& arguments, PlatformServices& platform) {
  static constexpr std::string_view kUsage = "Usage: BrambleCLI --task-status <task-id>";
  auto value = optionValue("--task-status", arguments);
  if (!value) failAndExit(kInvalidArgs, kUsage);
  auto id = Uuid::parse(*value);
  if (!id) failAndExit(kInvalidArgs, kUsage);

  Result<std::optional<CLITaskSnapshot>> loaded = std::optional<CLITaskSnapshot>();
  try {
    loaded = withTaskStoreLock(platform, [&] { return loadTask(platform, *id); });
  } catch (const std::bad_alloc&) {
    failAndExit(kTaskReadFailed, kOutOfMemory);
  }
  if (!loaded) failAndExit(kTaskReadFailed, loaded.error().description);
  if (!*loaded) failAndExit("TASK_NOT_FOUND", "No task exists for the provided task id.");
  printAndExit(taskStatusLine(**loaded));
}

}  // namespace bramble
