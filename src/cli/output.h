#pragma once

#include <optional>
#include <string_view>

namespace bramble {

/// Error codes printed on the "Error: " line.
inline constexpr std::string_view kInvalidArgs = "INVALID_ARGS";

/// Writes "Error: <code>" and then the message (when not empty) to standard
/// error, each line in one call, and exits: 2 for "INVALID_ARGS", else 1.
[[noreturn]] void failAndExit(std::string_view code, std::optional<std::string_view> message);

/// Writes `text` and one line feed to standard output and exits with 0.
[[noreturn]] void printAndExit(std::string_view text);

}  // namespace bramble
