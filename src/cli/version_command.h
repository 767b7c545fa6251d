#pragma once

#include "cli/command.h"

namespace bramble {

/// "--version": "BrambleCLI <version>".
int runVersion(const CommandContext& context);

}  // namespace bramble
