#pragma once

#include <expected>
#include <string>

#include "base/one_line.h"

namespace bramble::app {

/// Why a task failed, as the task record reports it: an upper-case code that
/// programs test, and one line for people.
struct TaskFailure {
  std::string code;
  std::string detail;

  friend bool operator==(const TaskFailure&, const TaskFailure&) = default;
};

template <class T>
using TaskResult = std::expected<T, TaskFailure>;

/// Error codes a task can end with.
namespace failure_code {
inline constexpr const char* kAudioMissing = "AUDIO_MISSING";
inline constexpr const char* kAudioDecodeFailed = "AUDIO_DECODE_FAILED";
/// Longer than the worker's limit (setting max_audio_hours, or BRAMBLE_WORKER_MAX_AUDIO_HOURS).
inline constexpr const char* kAudioTooLong = "AUDIO_TOO_LONG";
/// Memory ran out while this task was worked on.
inline constexpr const char* kOutOfMemory = "OUT_OF_MEMORY";
inline constexpr const char* kUnsupportedLanguage = "UNSUPPORTED_LANGUAGE";
inline constexpr const char* kUnsupportedFormat = "UNSUPPORTED_FORMAT";
inline constexpr const char* kModelLoadFailed = "MODEL_LOAD_FAILED";
inline constexpr const char* kRecognitionFailed = "RECOGNITION_FAILED";
inline constexpr const char* kOutputWriteFailed = "OUTPUT_WRITE_FAILED";
// A task whose worker went away ends with "WORKER_INTERRUPTED", which the
// task lifecycle sets (model/task_lifecycle.h).
/// The outputs or progress directory of the container is a symbolic link,
/// not a directory, or another user's: the worker writes nothing there.
inline constexpr const char* kContainerRefused = "CONTAINER_REFUSED";
}  // namespace failure_code

using bramble::oneLine;

}  // namespace bramble::app
