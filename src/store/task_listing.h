#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "model/task_snapshot.h"
#include "store/store_system.h"

namespace bramble {

/// True for a task file's name: a UUID's 36-character text (either letter
/// case) followed by ".json". Anything else in "CLITasks" (the temporaries of
/// atomic writes, stray files) is not a task.
bool isTaskFileName(std::string_view name);

/// A task file that was left out of a listing, and why.
struct UnreadableTaskFile {
  std::string name;
  std::string reason;
};

/// The store's tasks in the order they were enqueued, oldest first.
struct TaskListing {
  std::vector<CLITaskSnapshot> tasks;
  std::vector<UnreadableTaskFile> unreadable;
};

/// Reads every task file. The directory is listed without the store lock (a
/// listing is not a read of any file); each file is then read under a lock
/// taken for that one read, so a command that writes a task (an enqueue)
/// waits for at most one file's read, never for the whole listing. A file
/// removed after the listing saw it is left out silently; one that cannot be
/// read or decoded is left out and named in `unreadable`. No "CLITasks"
/// directory means no tasks. Errors: code 1 (no container), the lock's codes
/// 2 and 3, the platform's error from listing the directory.
[[nodiscard]] Result<TaskListing> listTasks(StoreSystem store);

}  // namespace bramble
