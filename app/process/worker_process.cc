/*
 * Builds the "<host>:<process id>" identifier of this worker and takes such identifiers apart
 * again to judge whether the process they name still runs, learning about processes only through
 * the lookup it is handed.
 */
#include "app/process/worker_process.h"

#include <charconv>

namespace bramble::app {

std::string executableName(std::string_view executablePath) {
  const std::size_t slash = executablePath.rfind('/');
  return std::string(slash == std::string_view::npos ? executablePath : executablePath.substr(slash + 1));
}

std::string currentWorkerId(PlatformServices& platform) {
  return platform.hostName() + ":" + std::to_string(platform.processId());
}

bool workerMayBeAlive(std::string_view workerId, std::string_view ownHost, std::string_view executableName,
                      const ProcessLookUp& lookUp) {
  // Split at the last colon, so a host name may hold colons itself: "a:b:42" gives host "a:b" and
  // id 42.
  const std::size_t colon = workerId.rfind(':');
  if (colon == std::string_view::npos) return false;
  if (workerId.substr(0, colon) != ownHost) return false;
  const std::string_view digits = workerId.substr(colon + 1);
  // An id past what a process id can be names no process.
  int processId = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), processId);
  // The number must use up all the digits: "42x" stops early and an empty id does not parse, so
  // both name no worker.
  if (error != std::errc() || end != digits.data() + digits.size() || processId <= 0) return false;
  const std::optional<ProcessFacts> facts = lookUp(processId);
  return facts && !facts->ended && app::executableName(facts->executablePath) == executableName;
}

}  // namespace bramble::app
