#pragma once

#include <optional>
#include <string>

namespace bramble {

/// The string value of `key` in the bundle's "Contents/Info.plist" (XML or
/// binary property list). None when the file is missing or unreadable, is
/// not a property list with a dictionary at its top, lacks the key, or maps
/// it to something other than a string.
///
/// The property-list library is loaded on the first call, not at start-up:
/// only the commands that look at bundles pay for it. Without the library
/// every answer is none.
std::optional<std::string> bundleInfoString(const std::string& bundlePath, const char* key);

}  // namespace bramble
