#pragma once

#include "audio/audio_check.h"
#include "cli/arguments.h"
#include "cli/output.h"
#include "platform/platform_services.h"

namespace bramble {

/// What every command is handed: the whole argument list (each command
/// pulls its own options out of it), the platform, the check of audio
/// inputs, and where its text goes.
struct CommandContext {
  const Arguments& arguments;
  PlatformServices& platform;
  AudioCheck& audio;
  CommandOutput& output;
};

/// A command runs to its end, writes its text to the context's output and
/// gives the process's exit status: 0 for success, 2 for INVALID_ARGS,
/// else 1. It never ends the process itself.
using Command = int (*)(const CommandContext& context);

}  // namespace bramble
