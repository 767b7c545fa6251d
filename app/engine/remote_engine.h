#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/engine/recognizer.h"
#include "app/settings/worker_settings.h"

namespace bramble::app {

inline constexpr const char* kRemoteEngineName = "Remote";

/// How pieces are cut, how long requests may take and how failures are
/// retried. Times in seconds. An endpoint (`RemoteEndpoint`, from the
/// settings) is one server that takes a recording's pieces as the OpenAI
/// audio API's transcriptions request: a multipart form with the piece as a
/// WAV file, answered in the "verbose_json" form.
struct RemoteTuning {
  /// The longest piece of a recording sent in one request: ten minutes of
  /// 16 kHz mono audio is a WAV file of 19 MB, under the 25 MB that hosted
  /// services take.
  double pieceSeconds = 600;
  double connectTimeout = 10;
  /// One request, from its start to the last byte of its answer; 0: 60 s
  /// plus twice the piece's length (a server on a processor may take
  /// about as long as the audio).
  double requestTimeout = 0;
  /// Tries of one piece, and the time after its first try when no further
  /// try starts.
  int tries = 5;
  double retryWindow = 300;
  /// The wait before the second try, doubled for each further one up to
  /// `longestBackoff`; each wait is drawn between half of it and all of it.
  double firstBackoff = 1;
  double longestBackoff = 30;
  /// A server's "Retry-After" is waited for when it asks no longer than
  /// this; a longer one ends the tries at once.
  double longestRetryAfter = 120;
  /// The largest answer taken, in bytes.
  std::size_t answerLimit = 16 << 20;

  friend bool operator==(const RemoteTuning&, const RemoteTuning&) = default;
};

/// The failure codes of the remote engine.
namespace failure_code {
/// No answer from the speech servers after every try: the detail names the
/// last endpoint and what it did (refused, timed out, HTTP 503, ...).
inline constexpr const char* kEngineUnavailable = "ENGINE_UNAVAILABLE";
/// A server refused the request (HTTP 400, 401, 403, 404, 413, a redirect,
/// a certificate not trusted): the detail carries its own message.
inline constexpr const char* kEngineRejected = "ENGINE_REJECTED";
/// A server answered with something that is not a transcription: not JSON,
/// no segments, impossible times, too large.
inline constexpr const char* kEngineAnswerInvalid = "ENGINE_ANSWER_INVALID";
}  // namespace failure_code

/// The connections to the speech servers, shared by every recogniser of the
/// remote engines: one thread of its own sends each piece to an endpoint
/// that serves its language and has a request to spare, retries what
/// failed for a passing reason (on another endpoint when there is one) and
/// hands back the answers. The thread starts with the first piece.
class RemoteService;

/// The service for `endpoints`. `log` hears a line for each retry and each
/// failure (never with a key). While an endpoint carries an API key, the
/// process writes no core file (its memory holds the key).
std::shared_ptr<RemoteService> makeRemoteService(std::vector<RemoteEndpoint> endpoints, RemoteTuning tuning,
                                                 std::function<void(std::string_view line)> log = {});

/// The speech servers as an engine: a task's language goes to the
/// endpoints (of `endpoints`, indexes into the service's) that serve it.
/// The transcript names it "Remote" with the servers' hosts and models.
class RemoteEngine final : public SpeechEngine {
 public:
  /// `afterLocal`: the local engines come before it (for the list).
  RemoteEngine(std::shared_ptr<RemoteService> service, std::vector<std::size_t> endpoints, bool afterLocal = false);

  std::string name() const override { return kRemoteEngineName; }
  int sampleRate() const override { return 16000; }
  /// The endpoints that serve the language: the model's name is their
  /// hosts and models ("speech.example.net, whisper-1"). Failure:
  /// "UNSUPPORTED_LANGUAGE".
  [[nodiscard]] TaskResult<SpeechModel> modelFor(std::string_view language) const override;
  /// A recogniser that sends pieces of up to `RemoteTuning::pieceSeconds`,
  /// as many at once as the model's endpoints take in all. Any remote
  /// engine of the same service loads any of its models.
  [[nodiscard]] TaskResult<std::unique_ptr<Recognizer>> load(const SpeechModel& model) const override;
  /// One line per endpoint: its model, its languages, and its address
  /// (never its key) with how many requests it takes at once.
  std::vector<InstalledModel> installedModels() const override;

 private:
  std::shared_ptr<RemoteService> service_;
  std::vector<std::size_t> endpoints_;
  bool afterLocal_ = false;
};

/// `url` and `path` as logs and lists show them: without any user name or
/// password, query or fragment. Never the key.
std::string endpointAddress(const RemoteEndpoint& endpoint);

}  // namespace bramble::app
