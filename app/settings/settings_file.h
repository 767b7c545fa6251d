#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/settings/worker_settings.h"
#include "platform/file_system.h"
#include "platform/this_process.h"

namespace bramble::app {

/// The settings as one reading of the file and the environment made them.
struct LoadedWorkerSettings {
  WorkerSettings settings;
  /// The settings file looked at; empty when neither `XDG_CONFIG_HOME` nor
  /// `HOME` says where it would be.
  std::string file;
  /// Whether the file was there and read.
  bool fileRead = false;
  /// What was wrong with it, each "<file>:<line>: <reason>" (or "<file>:
  /// <reason>" when no line is to blame); the setting concerned kept its
  /// default. Never holds a key.
  std::vector<std::string> warnings;
  /// The environment variables that were set and took the place of the
  /// file's value, each "NAME=value".
  std::vector<std::string> environmentOverrides;

  friend bool operator==(const LoadedWorkerSettings&, const LoadedWorkerSettings&) = default;
};

/// Where the settings file is: "bramble/worker.toml" in `XDG_CONFIG_HOME`
/// when that is an absolute path, else in "~/.config". Empty when neither is
/// known.
std::string workerSettingsPath(ThisProcess& process);

/// Reads the settings: the defaults for a machine of `cores` processor
/// cores, then what the settings file says, then the environment, which
/// wins. Keys are read from the files and variables the file names. Never
/// fails: whatever cannot be used is a warning, and the setting it concerns
/// keeps its default. A key in a file that is not this user's or that others
/// may read is refused, and the remote engine is off (`offReason`).
///
/// The file's keys (a missing key keeps its default):
/// - `concurrency`: whole number, 1 to 1024, at most `cores` (the default);
/// - `idle_seconds`: number, 0 to 1000000 (60);
/// - `watch`: "notify" (the default) or "poll";
/// - `max_audio_hours`: number, above 0 and below 1000000 (12);
/// - `speech_model_dir`, `whisper_model_dir`, `whisper_model`: absolute
///   paths or "~/...";
/// - `whisper_threads`: whole number, 1 to 1024, at most `cores`
///   (default: the cores shared out among the tasks that run at once);
/// - `remote_piece_seconds`: number, 1 to 3600 (600);
/// - `remote_order`: "first" (the default) or "last";
/// - `[[remote]]` tables: `url` (required), `path`, `model`, one of
///   `api_key`, `api_key_env`, `api_key_file`, `languages`, `in_flight`
///   (1 to 64), `ca_file`.
LoadedWorkerSettings loadWorkerSettings(FileSystem& files, ThisProcess& process, unsigned cores);

/// The default folder of the PocketSphinx models (found at build time) and
/// of the Whisper models ("bramble/models" in `XDG_DATA_HOME` when that is
/// an absolute path, else in "~/.local/share"; empty when neither is known).
std::string defaultSpeechModelDirectory();
std::string defaultWhisperModelDirectory(const std::optional<std::string>& dataHome,
                                         const std::optional<std::string>& home);

}  // namespace bramble::app
