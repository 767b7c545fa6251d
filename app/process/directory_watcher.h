#pragma once

#include <set>
#include <string>

#include "base/unique_fd.h"

namespace bramble::app {

/// What changed in a watched directory since the last look.
struct DirectoryChanges {
  /// Names of the entries written, renamed into or out of, or removed.
  std::set<std::string> names;
  /// Changes were lost (the event queue overflowed, the directory itself
  /// went): only a full look at the directory tells what it holds.
  bool lostTrack = false;

  bool empty() const { return names.empty() && !lostTrack; }
};

/// Announces changes in one directory (files written, renamed into it,
/// removed), naming the entries, through a descriptor that poll() reports
/// readable. When the system's watch facility is unavailable (no inotify,
/// watch limit reached), `start` fails and the caller polls instead.
class DirectoryWatcher {
 public:
  [[nodiscard]] bool start(const std::string& directory);

  /// The descriptor to poll for reading, or -1 when not watching.
  int descriptor() const { return fd_.get(); }

  /// Reads every pending event.
  DirectoryChanges drain();

 private:
  UniqueFd fd_;
};

}  // namespace bramble::app
