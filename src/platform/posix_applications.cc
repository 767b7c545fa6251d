// Placeholder bodies; the real implementation replaces this file.
#include <cerrno>

#include "platform/posix_platform_services.h"

namespace bramble {

std::optional<std::string> PosixPlatformServices::bundleIdentifier(const std::string&) { return std::nullopt; }
std::vector<RunningApplication> PosixPlatformServices::runningApplications(const std::string&) { return {}; }
void PosixPlatformServices::openApplication(const std::string& b, const std::vector<std::string>&, LaunchCompletion completion) {
  completion(posixError(ENOSYS, "cannot launch", b));
}
std::shared_ptr<Semaphore> PosixPlatformServices::makeSemaphore() { return nullptr; }
MonotonicInstant PosixPlatformServices::monotonicNow() { return {}; }

}  // namespace bramble
