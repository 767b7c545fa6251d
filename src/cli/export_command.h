#pragma once

#include "cli/command.h"

namespace bramble {

/// "--export-task <id> --as srt|vtt|txt|md|json [--output <file>]": renders
/// a succeeded task's segments file as SubRip or WebVTT subtitles, text with
/// the time of each segment, the Markdown document the worker writes, or the
/// file itself; to standard output, or to the file given, written
/// atomically (then nothing is printed). TASK_NOT_FINISHED, TASK_FAILED or
/// TASK_CANCELLED for a task that did not succeed; SEGMENTS_NOT_FOUND for
/// one from a worker that kept no segments file.
int runExportTask(const CommandContext& context);

}  // namespace bramble
