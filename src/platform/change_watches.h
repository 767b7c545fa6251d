#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/instant.h"

namespace bramble {

/// What a change watch saw while it waited.
struct ObservedChanges {
  /// An entry of a watched directory was written, renamed in or away, or
  /// removed (or so much happened that the system lost count).
  bool files = false;
  /// The names of those entries (of whichever watched directory).
  std::set<std::string> names;
  /// Changes were lost (too many at once, or a watched directory itself was
  /// removed or moved): only a full look tells what the directories hold.
  bool lostTrack = false;
  /// Watched processes that have ended; they are no longer watched.
  std::vector<int> endedProcesses;
  /// `ChangeWatch::wake` was called since the last wait.
  bool woken = false;

  bool empty() const { return !files && !lostTrack && endedProcesses.empty() && !woken; }
};

/// Lets a caller sleep until a watched directory changes, a watched process
/// ends or another thread wakes it. What happens between two waits is
/// reported by the next one.
class ChangeWatch {
 public:
  virtual ~ChangeWatch() = default;
  /// Watches the process until it ends; one that is already gone is reported
  /// ended by the next wait. False when processes cannot be watched here.
  virtual bool watchProcess(int processId) = 0;
  /// Makes the wait in progress, or else the next one, return with `woken`.
  /// Safe to call from any thread while another waits; wakes given before a
  /// wait fold into one.
  virtual void wake() = 0;
  /// Blocks, using no processor time, until there is something to report or
  /// the monotonic clock reaches `deadline` (none: no deadline). An empty
  /// report means the deadline passed. A deadline already passed makes it a
  /// look at what is pending that does not block. Only one thread waits.
  virtual ObservedChanges waitForChanges(std::optional<MonotonicInstant> deadline) = 0;
};

/// Change watches: sleeping until directories change or processes end.
class ChangeWatches {
 public:
  virtual ~ChangeWatches() = default;

  /// A watch on `directories`: entries renamed in or away, written and
  /// closed, or removed. Fails when the system cannot watch them (no such
  /// directory, watch limit reached); the caller then looks by itself. With
  /// no directory, only wakes, watched processes and deadlines end a wait.
  [[nodiscard]] virtual Result<std::unique_ptr<ChangeWatch>> watchForChanges(
      const std::vector<std::string>& directories) = 0;
};

}  // namespace bramble
