#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "model/task_json.h"
#include "support/fake_platform.h"

namespace bramble::testing {

inline const Instant kMorning = Instant(std::chrono::seconds(1'781'600'000));  // 2026-06-16T08:53:20Z

/// The n-th of a run of distinct task identifiers.
inline std::string nthId(int n) {
  char text[40];
  std::snprintf(text, sizeof text, "%08X-0000-4000-8000-%012X", n, n);
  return text;
}

/// A record as the worker would leave it in `status`; `minute` moves
/// createdAt on.
inline CLITaskSnapshot taskRecord(const std::string& id, CLIAsyncTaskStatus status, int minute = 0) {
  CLITaskSnapshot r;
  r.id = *Uuid::parse(id);
  r.audioPath = "/audio/" + id + ".wav";
  r.language = "en";
  r.outputFormat = "txt";
  r.status = status;
  r.createdAt = kMorning + std::chrono::minutes(minute);
  r.updatedAt = r.createdAt;
  if (status != CLIAsyncTaskStatus::queued) {
    r.workerId = "host:1";
    r.startedAt = r.createdAt;
  }
  if (hasEnded(status)) r.finishedAt = r.createdAt + std::chrono::seconds(5);
  if (status == CLIAsyncTaskStatus::failed) {
    r.errorCode = "AUDIO_MISSING";
    r.errorDetail = "The audio file is gone.";
  }
  return r;
}

/// The identifiers of the records printed one per line; a line that is no
/// record shows as "<line>".
inline std::vector<std::string> idsIn(const std::string& lines) {
  std::vector<std::string> ids;
  std::istringstream in(lines);
  for (std::string line; std::getline(in, line);) {
    auto decoded = decodeTaskRecord(line);
    ids.push_back(decoded ? decoded->id.toString() : "<" + line + ">");
  }
  return ids;
}

inline std::string taskFileOf(const std::string& id) {
  return std::string(FakePlatformServices::kContainer) + "/CLITasks/" + id + ".json";
}

/// Stages the record's task file on the fake platform; `enqueuedNs`, when
/// given, becomes its modification time (the moment it was enqueued).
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
