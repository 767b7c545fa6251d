#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "transcript/transcript.h"

namespace bramble {

/// The forms a transcript is exported in.
enum class ExportFormat { subRip, webVtt, timedText, markdown, json };

/// "srt|vtt|txt|md|json": the choices, as usage lines show them.
inline constexpr std::string_view kExportFormatChoices = "srt|vtt|txt|md|json";

/// The format named `name` ("srt", "vtt", "txt", "md", "json"; letter case
/// ignored), or none.
std::optional<ExportFormat> parseExportFormat(std::string_view name);

/// Plain text with the time each segment starts: "[HH:MM:SS] text" a line;
/// without segments, what the transcript's documents say instead.
std::string renderTimedText(const Transcript& transcript);

/// `transcript` in `format`. `storedJson` is the segments file it was read
/// from: the json export is that file as it is.
std::string renderExport(const Transcript& transcript, std::string_view storedJson, ExportFormat format);

}  // namespace bramble
