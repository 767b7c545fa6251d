#pragma once

#include <string>
#include <string_view>

#include "cli/command.h"

namespace bramble {

/// The example program path the help text shows.
inline constexpr std::string_view kExampleProgramPath = "/Applications/Bramble.app/Contents/Helpers/BrambleCLI";

/// The help text (ends with a line feed).
std::string helpText();

/// "-h", "--help": prints the help text and one more line feed.
int runHelp(const CommandContext& context);

}  // namespace bramble
