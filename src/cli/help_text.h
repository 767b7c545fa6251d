#pragma once

#include <string>
#include <string_view>

namespace bramble {

/// The example program path the help text shows.
inline constexpr std::string_view kExampleProgramPath = "/Applications/Bramble.app/Contents/Helpers/BrambleCLI";

/// The help text (ends with a line feed).
std::string helpText();

}  // namespace bramble
