#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "base/instant.h"
#include "base/uuid.h"

namespace bramble {

/// Where a task stands. This tool creates tasks only as `queued`; the
/// application moves them on.
enum class CLIAsyncTaskStatus { queued, running, summarizing, succeeded, failed, cancelled };

inline constexpr std::array<CLIAsyncTaskStatus, 6> kAllTaskStatuses = {
    CLIAsyncTaskStatus::queued,    CLIAsyncTaskStatus::running, CLIAsyncTaskStatus::summarizing,
    CLIAsyncTaskStatus::succeeded, CLIAsyncTaskStatus::failed,  CLIAsyncTaskStatus::cancelled,
};

/// The status text stored in task files ("queued", "running", ...).
std::string_view statusText(CLIAsyncTaskStatus status);

/// The status whose text is exactly `text` (case-sensitive), or none.
std::optional<CLIAsyncTaskStatus> statusFromText(std::string_view text);

/// True for the states a task never leaves: succeeded, failed, cancelled.
constexpr bool hasEnded(CLIAsyncTaskStatus status) {
  return status == CLIAsyncTaskStatus::succeeded || status == CLIAsyncTaskStatus::failed ||
         status == CLIAsyncTaskStatus::cancelled;
}

/// The keys of a task record's JSON object, in field order.
enum class CodingKeys {
  id,
  recordingId,
  audioPath,
  language,
  outputFormat,
  summarize,
  status,
  transcriptPath,
  summaryPath,
  errorCode,
  errorDetail,
  workerId,
  createdAt,
  updatedAt,
  startedAt,
  finishedAt,
};

inline constexpr std::size_t kCodingKeyCount = 16;

/// The key's text: exactly the field's name.
std::string_view keyText(CodingKeys key);

/// The key whose text is exactly `text` (case-sensitive), or none.
std::optional<CodingKeys> codingKeyFromText(std::string_view text);

/// The transcript format a caller asks for.
enum class CLIOutputFormat { txt, md, docx };

/// The stored text of a format: "txt", "md" or "docx".
std::string_view outputFormatText(CLIOutputFormat format);

/// One task: the record that the tool and the application exchange through
/// the task files. A plain value. The optional fields are set only by the
/// application.
struct CLITaskSnapshot {
  Uuid id;
  std::optional<Uuid> recordingId;
  std::string audioPath;
  std::string language;
  std::string outputFormat;
  bool summarize = false;
  CLIAsyncTaskStatus status = CLIAsyncTaskStatus::queued;
  std::optional<std::string> transcriptPath;
  std::optional<std::string> summaryPath;
  std::optional<std::string> errorCode;
  std::optional<std::string> errorDetail;
  std::optional<std::string> workerId;
  Instant createdAt;
  Instant updatedAt;
  std::optional<Instant> startedAt;
  std::optional<Instant> finishedAt;

  friend bool operator==(const CLITaskSnapshot&, const CLITaskSnapshot&) = default;
};

}  // namespace bramble
