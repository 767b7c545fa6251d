/*
 * Maps statuses, record keys and output formats to their stored texts. Statuses and keys use
 * tables indexed by enumerator position and searched in order for the way back; formats use a
 * switch.
 */
#include "model/task_snapshot.h"

namespace bramble {
namespace {

// Indexed by the enumerators' positions; these texts are what the task files
// hold, shared with the application, so they never change.
constexpr std::array<std::string_view, kAllTaskStatuses.size()> kStatusTexts = {
    "queued", "running", "summarizing", "succeeded", "failed", "cancelled",
};

// Row order must follow `CodingKeys`: `status` is at position 6, so its text is entry 6, counting
// from 0.
constexpr std::array<std::string_view, kCodingKeyCount> kKeyTexts = {
    "id",          "recordingId", "audioPath",   "language", "outputFormat", "summarize", "status",    "transcriptPath",
    "summaryPath", "errorCode",   "errorDetail", "workerId", "createdAt",    "updatedAt", "startedAt", "finishedAt",
};

// `cancelled` is at position 5, and 5 + 1 matches the six entries. Only the size is compared, so
// swapped texts would still compile.
static_assert(static_cast<std::size_t>(CLIAsyncTaskStatus::cancelled) + 1 == kStatusTexts.size());
static_assert(static_cast<std::size_t>(CodingKeys::finishedAt) + 1 == kKeyTexts.size());

}  // namespace

std::string_view statusText(CLIAsyncTaskStatus status) { return kStatusTexts[static_cast<std::size_t>(status)]; }

std::optional<CLIAsyncTaskStatus> statusFromText(std::string_view text) {
  for (CLIAsyncTaskStatus status : kAllTaskStatuses) {
    if (statusText(status) == text) return status;
  }
  return std::nullopt;
}

std::string_view keyText(CodingKeys key) { return kKeyTexts[static_cast<std::size_t>(key)]; }

std::optional<CodingKeys> codingKeyFromText(std::string_view text) {
  for (std::size_t i = 0; i < kKeyTexts.size(); ++i) {
    if (kKeyTexts[i] == text) return static_cast<CodingKeys>(i);
  }
  return std::nullopt;
}

std::string_view outputFormatText(CLIOutputFormat format) {
  switch (format) {
    case CLIOutputFormat::txt:
      return "txt";
    case CLIOutputFormat::md:
      return "md";
    case CLIOutputFormat::docx:
      return "docx";
  }
  // Reached only by a value that is none of the three enumerators, such as one made by a cast.
  return "txt";
}

}  // namespace bramble
