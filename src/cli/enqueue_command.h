#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/audio_check.h"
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

/// A path given on the command line as an absolute path: one that does not
/// start with "/" is taken against the working directory. No link is
/// resolved and "." or ".." stay, so the path names exactly the file given.
std::string absolutePathOf(const std::string& value, PlatformServices& platform);

/// A request to transcribe, its arguments already checked.
struct TranscriptionRequest {
  std::string audioPath;  // absolute
  std::string language;
  CLIOutputFormat format = CLIOutputFormat::txt;
  bool summarize = false;
  /// The "--app-bundle" value, to find the worker.
  std::optional<std::string> appBundleOption;
  /// The task this one retries: a retry made by another run at the same
  /// time, and still standing, is given instead of a new task.
  std::optional<Uuid> retryOf = std::nullopt;
};

/// Where an enqueue got to: the step under way, whose code is reported should
/// memory run out, and the task once it is stored.
struct EnqueueProgress {
  std::string_view step;
  std::optional<Uuid> stored;
};

/// How an enqueue failed: the code of the step and its message.
struct EnqueueFailure {
  std::string_view code;
  std::string message;
};

/// An enqueue after its argument checks: the audio file exists
/// (AUDIO_NOT_FOUND) and opens as audio, as `audio` judges it
/// (AUDIO_UNREADABLE), the task is
/// stored (TASK_CREATE_FAILED), the worker is found and started unless it
/// runs (WORKER_LAUNCH_FAILED, after taking the task back). The new task's
/// identifier, or the failure. Memory running out is left to the caller,
/// which `progress` tells how far it got.
[[nodiscard]] std::expected<Uuid, EnqueueFailure> enqueueTranscription(PlatformServices& platform, AudioCheck& audio,
                                                                       const TranscriptionRequest& request,
                                                                       EnqueueProgress& progress);

/// The message of WORKER_LAUNCH_FAILED when no application bundle is found:
/// the line scripts match on, then the places looked at (`resolveAppBundle`).
std::string bundleNotFoundMessage(const std::vector<std::string>& lookedAt);

/// After memory ran out during an enqueue: takes back the task stored, if
/// any (its identifier was never handed out), as after a failed launch. The
/// caller reports `progress.step` with the out-of-memory message; a failure
/// of the take-back, memory included, is dropped, as the failure that made
/// the caller take it back is what must be heard.
void takeBackAfterOutOfMemory(PlatformServices& platform, const EnqueueProgress& progress);

}  // namespace bramble
