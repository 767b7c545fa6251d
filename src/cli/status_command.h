#pragma once

#include "cli/arguments.h"
#include "model/task_snapshot.h"
#include "platform/platform_services.h"

namespace bramble {

/// "--task-status <id>": prints the stored record as one line of JSON and
/// exits 0, or fails with INVALID_ARGS, TASK_NOT_FOUND or TASK_READ_FAILED.
[[noreturn]] void runTaskStatus(const Arguments& arguments, PlatformServices& platform);

/// The record as one line of JSON (keys in no promised order), or, when it
/// cannot be encoded, {"id":"<ID>","status":"<status>"}. No line feed.
std::string taskStatusLine(const CLITaskSnapshot& record);

}  // namespace bramble
