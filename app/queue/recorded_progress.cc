#include "app/queue/recorded_progress.h"

#include <cerrno>

#include "model/task_json.h"
#include "model/task_lifecycle.h"
#include "store/container.h"
#include "store/task_files.h"
#include "store/task_progress.h"

namespace bramble::app {

RecordedTaskProgress::RecordedTaskProgress(PlatformServices& platform, std::string workerId, const StoredTask& task)
    : platform_(platform), workerId_(std::move(workerId)), task_(task) {}

RecordedTaskProgress::~RecordedTaskProgress() {
  // Whatever the end (succeeded, failed, stopped), a report of the work in
  // progress would now be stale.
  if (written_) removeTaskProgress(platform_, task_.record.id);
}

bool RecordedTaskProgress::advance(double doneSeconds, double totalSeconds) {
  const MonotonicInstant now = platform_.monotonicNow();
  if (!looked_ || now - lastLook_ >= kRecordLookInterval) {
    looked_ = true;
    lastLook_ = now;
    if (!stillOurs()) return false;
  }
  if (totalSeconds > 0 && (!written_ || now - lastWrite_ >= kProgressFileInterval)) {
    // A failed write only leaves an older report; the task goes on.
    if (writeTaskProgress(platform_, task_.record.id, {std::min(doneSeconds, totalSeconds), totalSeconds})) {
      written_ = true;
      lastWrite_ = now;
    }
  }
  return true;
}

bool RecordedTaskProgress::stillOurs() {
  Result<std::string> bytes;
  {
    auto lock = TaskStoreLock::acquire(platform_);
    // Without the lock the record cannot be read honestly; the next status
    // change meets the same question and settles it.
    if (!lock) return true;
    bytes = platform_.readFile(task_.path, kTaskFileSizeLimit);
  }
  if (!bytes) return !(bytes.error().domain == kPosixErrorDomain && bytes.error().code == ENOENT);
  auto record = decodeTaskFile(*bytes, task_.record.id);
  return record && ownedBy(*record, workerId_);
}

}  // namespace bramble::app
