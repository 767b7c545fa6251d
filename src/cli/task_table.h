#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/instant.h"
#include "model/task_snapshot.h"
#include "store/task_progress.h"

namespace bramble {

/// How far a running task has come, or none.
using ProgressLookup = std::function<std::optional<TaskProgressReport>(const Uuid& id)>;

/// The tasks as a table for people, in the order given: a header, then one
/// row per task with its identifier's first 8 characters, its state, the
/// share of its audio done (running and summarizing tasks with a progress
/// report), the audio file's name, its age at `now` ("45s", "12m", "5h",
/// "3d") and its error code. Columns are padded with spaces to line up (by
/// characters, not bytes); no line ends in a blank. Every line ends with a
/// line feed; no tasks, no text.
std::string taskTable(const std::vector<CLITaskSnapshot>& tasks, Instant now, const ProgressLookup& progress);

}  // namespace bramble
