#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/task_snapshot.h"

namespace bramble::app {

/// A finished task as the worker's index remembers it: the task file's name,
/// the file's identity when it was read (inode, change time, size) and the
/// status it held.
struct IndexedTask {
  std::string name;
  std::uint64_t inode = 0;
  std::int64_t changedNs = 0;
  std::uint64_t size = 0;
  CLIAsyncTaskStatus status = CLIAsyncTaskStatus::succeeded;

  friend bool operator==(const IndexedTask&, const IndexedTask&) = default;
};

/// The text of the index file: a first line naming its layout, then one line
/// per task, "<name> <inode> <change time ns> <size> <status>".
std::string encodeWorkerIndex(const std::vector<IndexedTask>& tasks);

/// The tasks in an index file's text. None when the first line names another
/// layout. Reading stops at the first entry that does not parse (the rest of
/// a damaged file is not trusted), and entries whose status has not ended are
/// passed over. Names are not checked here: they are words without white
/// space, and the caller decides which are task files.
std::optional<std::vector<IndexedTask>> decodeWorkerIndex(std::string_view text);

}  // namespace bramble::app
