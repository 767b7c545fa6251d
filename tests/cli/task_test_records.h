#pragma once

#include <optional>
#include <string>

#include "model/task_json.h"
#include "support/fake_platform.h"
#include "support/task_records.h"

namespace bramble::testing {

inline std::string taskFileOf(const std::string& id) {
  return std::string(FakePlatformServices::kContainer) + "/CLITasks/" + id + ".json";
}

/// Stages the record's task file; `enqueuedNs`, when given, becomes its
/// modification time (the moment it was enqueued).
inline void storeRecord(FakePlatformServices& platform, const CLITaskSnapshot& record,
                        std::optional<std::int64_t> enqueuedNs = std::nullopt) {
  const std::string file = taskFileOf(record.id.toString());
  platform.addFile(file, *makeTaskFileEncoder().encode(record));
  if (enqueuedNs) platform.stamps[file].modifiedNs = *enqueuedNs;
}

/// The line "--task-status" prints for the record, line feed included.
inline std::string statusLineOf(const CLITaskSnapshot& record) {
  return *makeStatusLineEncoder().encode(record) + "\n";
}

}  // namespace bramble::testing
