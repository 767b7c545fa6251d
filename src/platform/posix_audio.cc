// Placeholder body; the real implementation replaces this file.
#include "platform/posix_platform_services.h"

namespace bramble {

bool PosixPlatformServices::audioFileOpensForReading(const std::string&) { return false; }

}  // namespace bramble
