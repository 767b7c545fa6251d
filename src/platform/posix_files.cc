// Placeholder bodies; the real implementation replaces this file.
#include <cerrno>

#include "platform/posix_platform_services.h"

namespace bramble {

bool PosixPlatformServices::fileExists(const std::string&) { return false; }
Result<void> PosixPlatformServices::createDirectory(const std::string& p) { return std::unexpected(posixError(ENOSYS, "cannot create directory", p)); }
Result<void> PosixPlatformServices::removeItem(const std::string& p) { return std::unexpected(posixError(ENOSYS, "cannot remove", p)); }
Result<std::string> PosixPlatformServices::readFile(const std::string& p) { return std::unexpected(posixError(ENOSYS, "cannot read", p)); }
Result<void> PosixPlatformServices::writeFileAtomically(const std::string& p, std::string_view) { return std::unexpected(posixError(ENOSYS, "cannot write", p)); }
std::optional<std::string> PosixPlatformServices::appGroupContainerPath(std::string_view) { return std::nullopt; }
int PosixPlatformServices::openLockFile(const std::string&) { return -1; }
int PosixPlatformServices::lockExclusive(int) { return -1; }
void PosixPlatformServices::unlock(int) {}
void PosixPlatformServices::closeDescriptor(int) {}
std::optional<std::string> PosixPlatformServices::environmentValue(const std::string&) { return std::nullopt; }
std::optional<std::string> PosixPlatformServices::currentDirectory() { return std::nullopt; }
std::optional<std::string> PosixPlatformServices::executablePath() { return std::nullopt; }
Instant PosixPlatformServices::now() { return {}; }
Uuid PosixPlatformServices::newUuid() { return {}; }

}  // namespace bramble
