#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/uuid.h"
#include "store/store_system.h"

namespace bramble {

/// Container directory of the progress files: one small file per task that
/// is being worked on, "<ID>.progress", holding how much of its audio is
/// done. It lives outside "CLITasks" on purpose: task files keep exactly
/// their record's members (every reader that rewrites one would drop anything
/// else), and the worker's watch on "CLITasks" must not wake for every update.
inline constexpr std::string_view kProgressDirectoryName = "CLIProgress";

/// How far the work on a task's audio has come, in seconds of audio.
struct TaskProgressReport {
  double doneSeconds = 0;
  double totalSeconds = 0;

  friend bool operator==(const TaskProgressReport&, const TaskProgressReport&) = default;
};

/// The text of a progress file: "<done> <total>\n", seconds with three
/// decimals.
std::string encodeTaskProgress(const TaskProgressReport& progress);

/// The report in a progress file's text, or none when the text is not one
/// (a reader may meet a file from another version, or garbage): two finite,
/// non-negative numbers with done not past total.
std::optional<TaskProgressReport> decodeTaskProgress(std::string_view text);

/// "<progress directory>/<ID>.progress" in the container, or code 1.
[[nodiscard]] Result<std::string> taskProgressPath(StoreSystem store, const Uuid& id);

/// The task whose progress file `name` is ("<ID>.progress", or the
/// temporary of an atomic write of one); none for any other name.
std::optional<Uuid> taskIdOfProgressFileName(std::string_view name);

/// Replaces the task's progress file atomically (a reader sees the old or the
/// new report, never a part) but without flushing it to disk: it is written
/// often and is worth nothing after a crash. Makes the directory when needed.
/// Not a task file, so the store lock is not needed.
[[nodiscard]] Result<void> writeTaskProgress(StoreSystem store, const Uuid& id, const TaskProgressReport& progress);

/// The task's last progress report, or none when there is none (no file, not
/// readable, not a report).
std::optional<TaskProgressReport> readTaskProgress(StoreSystem store, const Uuid& id);

/// Removes the task's progress file if there is one; failures are ignored
/// (a stale report is only ever shown beside a running task).
void removeTaskProgress(StoreSystem store, const Uuid& id);

}  // namespace bramble
