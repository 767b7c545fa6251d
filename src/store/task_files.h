#pragma once

#include <optional>
#include <string>

#include "model/task_snapshot.h"
#include "platform/error.h"
#include "platform/platform_services.h"

namespace bramble {

/// The task file's path for `id`: "<container>/CLITasks/<ID>.json", the name
/// always made from the identifier value in upper case.
std::string taskFilePath(const std::string& tasksDirectory, const Uuid& id);

/// Stores a new queued task and returns it. Takes the store lock itself (the
/// caller must not hold it), makes "CLIInbox" and "CLITranscriptions", then
/// writes "CLITasks/<ID>.json" atomically. On error no task file exists under
/// the new name; directories made before stay.
[[nodiscard]] Result<CLITaskSnapshot> createTask(PlatformServices& platform,
                                                 const std::string& audioPath,
                                                 const std::string& language,
                                                 CLIOutputFormat outputFormat, bool summarize);

/// The stored task of `id`, or none when no file exists for it (not an
/// error). Errors: making "CLITasks", reading, decoding. The caller holds the
/// store lock.
[[nodiscard]] Result<std::optional<CLITaskSnapshot>> loadTask(PlatformServices& platform,
                                                              const Uuid& id);

/// Removes the task file of `id` if there is one; a missing file is success.
/// The caller holds the store lock.
[[nodiscard]] Result<void> deleteTask(PlatformServices& platform, const Uuid& id);

}  // namespace bramble
