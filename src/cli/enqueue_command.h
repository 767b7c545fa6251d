#pragma once

#include <optional>
#include <string>

#include "cli/command.h"
#include "model/task_snapshot.h"

namespace bramble {

/// "--enqueue-transcription": checks the request and the audio file, stores a
/// queued task, makes sure the worker runs and prints "TASK_ID=<ID>". Takes
/// the task back when the worker cannot be found or started.
int runEnqueueTranscription(const CommandContext& context);

/// The "--format" value as a format: txt, text, md, markdown, docx, word in
/// any case and with surrounding blanks; anything else (or none) is txt.
CLIOutputFormat parseOutputFormat(const std::optional<std::string>& value);

}  // namespace bramble
