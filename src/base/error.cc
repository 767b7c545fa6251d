/*
 * Builds the Error values of two domains: fixed texts chosen by code, and texts composed from a
 * failed system call.
 */
#include "base/error.h"

#include <cstring>

namespace bramble {

namespace {

const char* describe(CLIErrorCode code) {
  switch (code) {
    case CLIErrorCode::containerUnavailable:
      return "Unable to access the App Group container.";
    case CLIErrorCode::lockFileOpenFailed:
      return "Unable to open the CLI task store lock file.";
    case CLIErrorCode::lockAcquireFailed:
      return "Unable to acquire the CLI task store lock.";
    case CLIErrorCode::workerExecutableNotFound:
      return "Unable to find the Bramble worker executable inside the app bundle.";
  }
  // The switch has no default, so compilers can warn of an unlisted code; only a value outside the
  // enumerators gets here.
  return "";
}

}  // namespace

Error makeCLIError(CLIErrorCode code) {
  return Error{std::string(kCLIErrorDomain), static_cast<long>(code), describe(code)};
}

// Taking `errnum` as an argument keeps the string building, which may change errno, from altering
// the reported code.
Error posixError(int errnum, std::string_view operation, std::string_view path) {
  std::string description(operation);
  description += ' ';
  description += path;
  description += ": ";
  description += std::strerror(errnum);
  return Error{std::string(kPosixErrorDomain), errnum, std::move(description)};
}

}  // namespace bramble
