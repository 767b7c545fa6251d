#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace bramble {

/// A failure as a value: where it comes from (domain), a number within that
/// domain, and a description that is shown to users verbatim.
struct Error {
  std::string domain;
  long code = 0;
  std::string description;

  friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Result = std::expected<T, Error>;

/// Domain of failed system calls; the code is the errno value.
inline constexpr std::string_view kPosixErrorDomain = "POSIX";

/// Domain of the tool's own errors.
inline constexpr std::string_view kCLIErrorDomain = "BrambleCLI";

/// The tool's own error codes. 1 to 3 belong to the task store, 4 to the
/// worker launcher.
enum class CLIErrorCode : long {
  containerUnavailable = 1,
  lockFileOpenFailed = 2,
  lockAcquireFailed = 3,
  workerExecutableNotFound = 4,
};

/// The error of `code` in the "BrambleCLI" domain with its fixed description.
Error makeCLIError(CLIErrorCode code);

/// A failed system call: "<operation> <path>: <strerror(errnum)>", for
/// example "cannot create directory /x/CLITasks: Not a directory".
Error posixError(int errnum, std::string_view operation, std::string_view path);

}  // namespace bramble
