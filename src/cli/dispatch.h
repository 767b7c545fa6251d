#pragma once

#include "audio/audio_check.h"
#include "cli/arguments.h"
#include "cli/output.h"
#include "platform/platform_services.h"

namespace bramble {

/// Runs the one command the arguments ask for and gives the exit status: the
/// first of "-h", "--help", "--enqueue-transcription", "--task-status",
/// "--version", "--list-tasks", "--wait-task", "--cancel-task",
/// "--remove-task" found anywhere in the list; with none of them, the
/// general usage error.
int runBrambleCLI(const Arguments& arguments, PlatformServices& platform, AudioCheck& audio, CommandOutput& output);

/// Reports that memory ran out outside a command's own steps (the argument
/// list could not be copied, say) with the error code of the command the raw
/// arguments ask for, found with the same precedence, so that no run ends
/// without its error line. Gives the exit status. Allocates nothing itself.
int reportAllocationFailure(int argc, const char* const* argv, CommandOutput& output);

}  // namespace bramble
