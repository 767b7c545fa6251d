#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace bramble {

/// Info.plist files are a few kilobytes; anything far larger is not one, and
/// the parser takes a 32-bit length.
inline constexpr std::size_t kInfoPlistSizeLimit = 16 * 1024 * 1024;

/// The string value of `key` in the property list `bytes` (XML or binary),
/// as a bundle's "Contents/Info.plist" holds it. None when the bytes are not
/// a property list with a dictionary at its top, lack the key, or map it to
/// something other than a string.
///
/// The property-list library is loaded on the first call, not at start-up:
/// only the commands that look at bundles pay for it. Without the library
/// every answer is none.
std::optional<std::string> propertyListString(std::string_view bytes, const char* key);

/// The string value of `key` in the bundle's "Contents/Info.plist", as
/// `propertyListString` reads it; none as well when the file is missing or
/// unreadable. For the platform's own launch; the rest of the program reads
/// the file through `FileSystem`.
std::optional<std::string> bundleInfoString(const std::string& bundlePath, const char* key);

}  // namespace bramble
