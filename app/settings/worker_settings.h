#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace bramble::app {

/// The settings file's name in "$XDG_CONFIG_HOME/bramble" (by default
/// "~/.config/bramble").
inline constexpr const char* kWorkerSettingsFileName = "worker.toml";

/// An API key. It is handed to the code that sends it and to nothing else:
/// it has no text form of its own, so that it cannot slip into a log line,
/// a task record or an error detail by accident.
class ApiKey {
 public:
  ApiKey() = default;
  explicit ApiKey(std::string secret) : secret_(std::move(secret)) {}
  bool empty() const { return secret_.empty(); }
  /// The secret itself, for the request header alone.
  const std::string& reveal() const { return secret_; }
  friend bool operator==(const ApiKey&, const ApiKey&) = default;

 private:
  std::string secret_;
};

/// One `[[remote]]` table: a server that transcribes over HTTP
/// (`POST <url><path>`, a multipart form).
struct RemoteEndpoint {
  /// "http://" or "https://", a host and perhaps a port and a path prefix;
  /// never ends with "/". Required.
  std::string url;
  /// Starts with "/".
  std::string path = "/v1/audio/transcriptions";
  /// The form's "model" value.
  std::string model = "whisper-1";
  /// The key from `api_key`, the variable `api_key_env` names, or the file
  /// `api_key_file` names (its first line, "~/" expanded), read when the
  /// settings are read; empty when the table names none.
  ApiKey apiKey;
  /// Where the key came from, for logs and `--list-models`: "api_key",
  /// "api_key_env NAME", "api_key_file PATH", or empty. Never the key.
  std::string apiKeySource;
  /// The language tags it serves, as written (a well-formed tag each, such
  /// as "en" or "pt-BR"); empty: every language.
  std::vector<std::string> languages;
  /// Requests at once to this endpoint, 1 to 64.
  unsigned inFlight = 2;
  /// Certificates to trust for this server instead of the system's ("~/"
  /// expanded); TLS verification stays on either way.
  std::optional<std::string> caFile;
  /// The line of its `[[remote]]` header in the settings file, for messages.
  std::size_t line = 0;

  friend bool operator==(const RemoteEndpoint&, const RemoteEndpoint&) = default;
};

/// The remote engine's part of the settings.
struct RemoteSettings {
  /// The endpoints that passed their checks, in the file's order.
  std::vector<RemoteEndpoint> endpoints;
  /// The longest piece of a recording sent in one request
  /// (`remote_piece_seconds`, 10 to 3600).
  std::chrono::milliseconds maximumPieceLength{600'000};
  /// Whether the remote engines are asked before the local ones
  /// (`remote_order = "first"`, the default) or after them ("last").
  bool beforeLocalEngines = true;
  /// Why the remote engine is off although endpoints are configured (a key
  /// in a file that others can read or that is not this user's), or empty.
  /// When set, `endpoints` is empty.
  std::string offReason;

  friend bool operator==(const RemoteSettings&, const RemoteSettings&) = default;
};

/// Everything the worker can be told. Each field is the default, or what the
/// settings file says, or what the environment says (which wins).
struct WorkerSettings {
  /// Tasks run at the same time, each on its own thread and recogniser
  /// (`concurrency`, `BRAMBLE_WORKER_CONCURRENCY`): never more than the
  /// number of processor cores, which is the default.
  unsigned concurrency = 1;
  /// The worker exits after this long without a task (`idle_seconds`,
  /// `BRAMBLE_WORKER_IDLE_SECONDS`).
  std::chrono::milliseconds idleLimit{60'000};
  /// How often the tasks directory is read again when nothing announces a
  /// change; with a directory watch this is only a safety net.
  std::chrono::milliseconds pollInterval{1'000};
  /// Watch the tasks directory for changes (inotify) instead of relying on
  /// polling alone (`watch = "notify"` or `"poll"`, `BRAMBLE_WORKER_WATCH`).
  bool watchDirectory = true;
  /// Where the PocketSphinx models are (`speech_model_dir`,
  /// `BRAMBLE_SPEECH_MODEL_DIR`).
  std::string modelDirectory;
  /// Where the Whisper models are (`whisper_model_dir`,
  /// `BRAMBLE_WHISPER_MODEL_DIR`), and one more model file (`whisper_model`,
  /// `BRAMBLE_WHISPER_MODEL`).
  std::string whisperModelDirectory;
  std::optional<std::string> whisperModelFile;
  /// Threads each Whisper recognition computes with (`whisper_threads`); by
  /// default the cores shared out among the tasks that run at once.
  int whisperThreads = 1;
  /// The longest recording a task takes; a longer one fails with
  /// "AUDIO_TOO_LONG" (`max_audio_hours`, `BRAMBLE_WORKER_MAX_AUDIO_HOURS`).
  double maximumAudioHours = 12;
  /// The servers that transcribe for the worker (`[[remote]]` tables).
  RemoteSettings remote;

  friend bool operator==(const WorkerSettings&, const WorkerSettings&) = default;
};

}  // namespace bramble::app
