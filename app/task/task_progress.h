#pragma once

namespace bramble::app {

/// Hears how far a task has come and may stop it. Told on the task's own
/// thread, at least once per second of processing while the task decodes,
/// recognises and summarises.
class TaskProgress {
 public:
  virtual ~TaskProgress() = default;

  /// Seconds of audio done so far and the recording's length (0 while it is
  /// not known). Returning false stops the task at once: it ends "stopped",
  /// its record is left as it is and any outputs it wrote are removed.
  virtual bool advance(double doneSeconds, double totalSeconds) = 0;
};

/// Tells nobody and never stops a task.
TaskProgress& noTaskProgress();

}  // namespace bramble::app
