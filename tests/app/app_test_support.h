#pragma once

#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace bramble::app::testing {

/// The program `name` as found on PATH, or none (the process runner starts
/// programs by path only).
inline std::optional<std::string> findOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream directories(path ? path : "/usr/bin:/bin");
  for (std::string directory; std::getline(directories, directory, ':');) {
    const std::string candidate = directory + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

/// Every program called `name` on PATH, in PATH order.
inline std::vector<std::string> findAllOnPath(const std::string& name) {
  std::vector<std::string> found;
  const char* path = std::getenv("PATH");
  std::istringstream directories(path ? path : "/usr/bin:/bin");
  for (std::string directory; std::getline(directories, directory, ':');) {
    const std::string candidate = directory + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) found.push_back(candidate);
  }
  return found;
}

/// The LibriVox recordings shipped with the recogniser's test data.
inline std::string librivoxDirectory() { return std::string(BRAMBLE_SPEECH_DATA_DIR) + "/test/data/librivox"; }

inline std::string librivoxClip(const std::string& name) {
  return librivoxDirectory() + "/sense_and_sensibility_01_austen_64kb-" + name + ".wav";
}

inline std::string bundlePath() { return std::string(BRAMBLE_BUILD_DIR) + "/Bramble.app"; }
inline std::string workerExecutable() { return bundlePath() + "/Contents/MacOS/Bramble"; }

}  // namespace bramble::app::testing
