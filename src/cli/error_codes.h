#pragma once

#include <string_view>

namespace bramble {

// The codes on the "Error: " line. Scripts match on these texts, so each is
// written here once and nowhere else.

/// The command line cannot be used (the only code that exits with 2).
inline constexpr std::string_view kInvalidArgs = "INVALID_ARGS";

// Enqueue
inline constexpr std::string_view kAudioNotFound = "AUDIO_NOT_FOUND";
inline constexpr std::string_view kAudioUnreadable = "AUDIO_UNREADABLE";
inline constexpr std::string_view kTaskCreateFailed = "TASK_CREATE_FAILED";
/// No application bundle found, or the worker could not be started (also
/// from a wait that needs a worker).
inline constexpr std::string_view kWorkerLaunchFailed = "WORKER_LAUNCH_FAILED";

// Reading and changing a stored task
inline constexpr std::string_view kTaskReadFailed = "TASK_READ_FAILED";
inline constexpr std::string_view kTaskNotFound = "TASK_NOT_FOUND";
inline constexpr std::string_view kTaskAlreadyFinished = "TASK_ALREADY_FINISHED";
inline constexpr std::string_view kTaskUpdateFailed = "TASK_UPDATE_FAILED";
inline constexpr std::string_view kTaskNotFinished = "TASK_NOT_FINISHED";
inline constexpr std::string_view kTaskRemoveFailed = "TASK_REMOVE_FAILED";
/// The start of a task id given to a command names several tasks.
inline constexpr std::string_view kTaskIdAmbiguous = "TASK_ID_AMBIGUOUS";

// Retrying a task
/// The task is queued, running or succeeded: only an ended task that did
/// not succeed can be run again.
inline constexpr std::string_view kTaskNotRetryable = "TASK_NOT_RETRYABLE";

// Exporting a transcript
/// The task has no segments file (a worker that kept none transcribed it).
inline constexpr std::string_view kSegmentsNotFound = "SEGMENTS_NOT_FOUND";
/// The segments file cannot be read, or is not one.
inline constexpr std::string_view kSegmentsUnreadable = "SEGMENTS_UNREADABLE";
/// The "--output" file cannot be written.
inline constexpr std::string_view kExportWriteFailed = "EXPORT_WRITE_FAILED";

// The worker's log
inline constexpr std::string_view kWorkerLogNotFound = "WORKER_LOG_NOT_FOUND";
inline constexpr std::string_view kWorkerLogUnreadable = "WORKER_LOG_UNREADABLE";

// Listing the installed speech models
/// The worker program failed, did not answer in time, or printed no list.
inline constexpr std::string_view kModelListFailed = "MODEL_LIST_FAILED";

// Waiting for a task
inline constexpr std::string_view kWaitTimedOut = "WAIT_TIMED_OUT";
inline constexpr std::string_view kTaskFailed = "TASK_FAILED";
inline constexpr std::string_view kTaskCancelled = "TASK_CANCELLED";

// Messages that more than one command gives with its code.

/// With kTaskNotFound.
inline constexpr std::string_view kTaskNotFoundMessage = "No task exists for the provided task id.";
/// With kWorkerLaunchFailed when no application bundle is found.
inline constexpr std::string_view kBundleNotFoundMessage =
    "Unable to locate Bramble.app. Pass --app-bundle <path> or set BRAMBLE_APP_PATH.";
/// When a step ran out of memory, with the code of that step.
inline constexpr std::string_view kOutOfMemory = "Out of memory.";

}  // namespace bramble
