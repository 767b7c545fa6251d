#pragma once

#include <string>

namespace bramble::app {

/// Announces changes in one directory (files written, renamed into it,
/// removed) through a descriptor that poll() reports readable. When the
/// system's watch facility is unavailable (no inotify, watch limit reached),
/// `start` fails and the caller polls instead.
class DirectoryWatcher {
 public:
  DirectoryWatcher() = default;
  DirectoryWatcher(const DirectoryWatcher&) = delete;
  DirectoryWatcher& operator=(const DirectoryWatcher&) = delete;
  ~DirectoryWatcher();

  [[nodiscard]] bool start(const std::string& directory);

  /// The descriptor to poll for reading, or -1 when not watching.
  int descriptor() const { return fd_; }

  /// Reads every pending event; true when there was at least one.
  bool drain();

 private:
  int fd_ = -1;
};

}  // namespace bramble::app
