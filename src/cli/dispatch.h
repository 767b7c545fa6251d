#pragma once

#include "cli/arguments.h"
#include "platform/platform_services.h"

namespace bramble {

/// Runs the one command the arguments ask for and ends the process: "-h",
/// "--help", "--enqueue-transcription", "--task-status", "--version",
/// "--list-tasks", "--wait-task", "--cancel-task", "--remove-task", in that
/// order of precedence, wherever they stand; none of them is a usage error.
[[noreturn]] void runBrambleCLI(const Arguments& arguments, PlatformServices& platform);

/// Ends the process after memory ran out outside a command's own steps (the
/// argument list could not be copied, say): reports the error code of the
/// command the raw arguments ask for, with the same precedence, so that no
/// run ends without its error line. Allocates nothing itself.
[[noreturn]] void failForAllocation(int argc, char** argv);

}  // namespace bramble
