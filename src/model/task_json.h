#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "model/task_snapshot.h"

namespace bramble {

/// Domain of the errors of encoding and decoding task records.
inline constexpr std::string_view kTaskRecordErrorDomain = "BrambleCLI.TaskRecord";

enum class TaskRecordErrorCode : long {
  /// The bytes are not a task record (not JSON, wrong shape, bad value).
  decodingFailed = 1,
  /// The record cannot be written as JSON (text that is not valid UTF-8, an
  /// instant outside the years 0000 to 9999).
  encodingFailed = 2,
};

/// Writes records as one compact JSON object (no white space, no final line
/// feed): absent optional fields left out (never null), UUIDs in upper case,
/// instants as "YYYY-MM-DDTHH:MM:SSZ" in UTC (the fraction of a second cut
/// off), non-ASCII text as raw UTF-8.
class TaskRecordEncoder {
 public:
  enum class KeyOrder {
    /// Keys in ascending order: the task-file form.
    sorted,
    /// Keys in field order, as no order is promised.
    fieldOrder,
  };

  explicit TaskRecordEncoder(KeyOrder order) : order_(order) {}

  [[nodiscard]] Result<std::string> encode(const CLITaskSnapshot& record) const;

 private:
  KeyOrder order_;
};

/// The writer for task files: compact, keys sorted.
TaskRecordEncoder makeTaskFileEncoder();

/// The writer for the status line: compact, keys not sorted.
TaskRecordEncoder makeStatusLineEncoder();

/// Reads one record from a task file's bytes. Accepts any member order and
/// white space, ignores unknown keys, takes null or a missing key as an absent
/// optional field, accepts UUIDs in either case and instants with a fraction
/// of a second or a numeric offset. Anything else fails as a whole.
[[nodiscard]] Result<CLITaskSnapshot> decodeTaskRecord(std::string_view bytes);

/// "YYYY-MM-DDTHH:MM:SSZ" in UTC, or none outside the years 0000 to 9999.
std::optional<std::string> formatInstant(Instant instant);

/// Reads "YYYY-MM-DDTHH:MM:SS" with an optional fraction of a second and
/// "Z" or an offset "+HH:MM", "-HH:MM", "+HHMM", "-HHMM"; none otherwise.
std::optional<Instant> parseInstant(std::string_view text);

}  // namespace bramble
