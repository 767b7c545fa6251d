#include "base/error.h"

#include <cstring>

namespace bramble {

Error makeCLIError(CLIErrorCode code) {
  const char* description = "";
  switch (code) {
    case CLIErrorCode::containerUnavailable:
      description = "Unable to access the App Group container.";
      break;
    case CLIErrorCode::lockFileOpenFailed:
      description = "Unable to open the CLI task store lock file.";
      break;
    case CLIErrorCode::lockAcquireFailed:
      description = "Unable to acquire the CLI task store lock.";
      break;
    case CLIErrorCode::workerExecutableNotFound:
      description = "Unable to find the Bramble worker executable inside the app bundle.";
      break;
  }
  return Error{std::string(kCLIErrorDomain), static_cast<long>(code), description};
}

Error posixError(int errnum, std::string_view operation, std::string_view path) {
  std::string description(operation);
  description += ' ';
  description += path;
  description += ": ";
  description += std::strerror(errnum);
  return Error{std::string(kPosixErrorDomain), errnum, std::move(description)};
}

}  // namespace bramble
