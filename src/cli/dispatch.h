#pragma once

#include "cli/arguments.h"
#include "platform/platform_services.h"

namespace bramble {

/// Runs the one command the arguments ask for and ends the process: "-h",
/// "--help", "--enqueue-transcription", "--task-status", "--version",
/// "--list-tasks", "--wait-task", "--cancel-task", "--remove-task", in that
/// order of precedence, wherever they stand; none of them is a usage error.
[[noreturn]] void runBrambleCLI(const Arguments& arguments, PlatformServices& platform);

}  // namespace bramble
