#pragma once

#include <string>

#include "cli/command.h"
#include "model/task_snapshot.h"

namespace bramble {

/// "--task-status <id>": prints the stored record as one line of JSON, or
/// fails with INVALID_ARGS, TASK_NOT_FOUND or TASK_READ_FAILED.
int runTaskStatus(const CommandContext& context);

/// The record as one line of JSON (keys in no promised order), or, when it
/// cannot be encoded, {"id":"<ID>","status":"<status>"}. No line feed.
std::string taskStatusLine(const CLITaskSnapshot& record);

}  // namespace bramble
