#pragma once

#include <chrono>
#include <string>

#include "app/queue/task_queue.h"
#include "app/task/task_progress.h"
#include "platform/platform_services.h"

namespace bramble::app {

/// How often a running task's progress file is rewritten at most; a reader
/// sees the share of audio done move at least this often.
inline constexpr std::chrono::milliseconds kProgressFileInterval{1'000};

/// How often a running task looks at its record at most, to notice a cancel
/// or a removal; the production reports at least once a second, so a cancel
/// is noticed within about a second.
inline constexpr std::chrono::milliseconds kRecordLookInterval{200};

/// The worker's progress listener for one claimed task:
/// - it writes the task's progress file ("CLIProgress/<ID>.progress") with
///   each new report, at most every `kProgressFileInterval`, by an atomic
///   rename without flushing to disk (a lost report costs nothing), and
///   removes it when the task is over (destruction);
/// - it re-reads the task file under the store lock, at most every
///   `kRecordLookInterval`, and asks the task to stop once the record is no
///   longer this worker's: cancelled, removed, or taken over.
/// The task file itself is never written here.
class RecordedTaskProgress final : public TaskProgress {
 public:
  RecordedTaskProgress(PlatformServices& platform, std::string workerId, const StoredTask& task);
  RecordedTaskProgress(const RecordedTaskProgress&) = delete;
  RecordedTaskProgress& operator=(const RecordedTaskProgress&) = delete;
  ~RecordedTaskProgress() override;

  bool advance(double doneSeconds, double totalSeconds) override;

 private:
  /// False once the record says the task is not this worker's to go on with.
  bool stillOurs();

  PlatformServices& platform_;
  const std::string workerId_;
  const StoredTask& task_;
  MonotonicInstant lastLook_{};
  MonotonicInstant lastWrite_{};
  bool looked_ = false;
  bool written_ = false;
};

}  // namespace bramble::app
