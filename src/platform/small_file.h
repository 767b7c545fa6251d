#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace bramble {

/// The bytes of the regular file at `path`, or none when it cannot be opened
/// or read, or holds more than `limit` bytes. Meant for small system and
/// metadata files (process status, property lists); the descriptor is
/// close-on-exec and closed before returning.
std::optional<std::string> readSmallFile(const std::string& path, std::size_t limit);

}  // namespace bramble
