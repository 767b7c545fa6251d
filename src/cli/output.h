#pragma once

#include <optional>
#include <string_view>

namespace bramble {

/// Error codes printed on the "Error: " line.
inline constexpr std::string_view kInvalidArgs = "INVALID_ARGS";
inline constexpr std::string_view kTaskCreateFailed = "TASK_CREATE_FAILED";
inline constexpr std::string_view kTaskReadFailed = "TASK_READ_FAILED";

/// The message when a step ran out of memory.
inline constexpr std::string_view kOutOfMemory = "Out of memory.";

/// Writes "Error: <code>" and then the message (when not empty) to standard
/// error, each line in one call, and exits: 2 for "INVALID_ARGS", else 1.
/// Works when memory has run out (the lines are then written in pieces).
[[noreturn]] void failAndExit(std::string_view code, std::optional<std::string_view> message);

/// Writes `text` and one line feed to standard output and exits with 0.
[[noreturn]] void printAndExit(std::string_view text);

/// Writes `text` exactly (nothing at all when empty) to standard output and
/// exits with 0; exits with 1 when the text cannot be written.
[[noreturn]] void writeAndExit(std::string_view text);

/// Writes `text` and one line feed to standard output and flushes it, for a
/// run that goes on to fail after showing a result. False when it could not
/// be written.
bool printLine(std::string_view text);

/// Writes `text` to standard error as it is, in one call (warnings, the
/// progress line).
void writeToStandardError(std::string_view text);

}  // namespace bramble
