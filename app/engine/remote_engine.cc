/*
 * Uploads pieces of a recording to HTTP speech servers and gives their transcriptions back in the
 * order sent. The engine picks the endpoints that serve a language and writes their indexes into
 * the model, and loading reads them back into a recogniser. Recognisers queue pieces with a shared
 * service, whose single thread drives the transfers through one curl multi handle. A piece moves
 * from the waiting queue to the running map, then either back to the queue with a later start or
 * on to a result, which wakes the recogniser. Both sides hold the piece by shared pointer and
 * change it under the service's lock.
 */
#include "app/engine/remote_engine.h"

#include <curl/curl.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "app/engine/remote_answer.h"
#include "app/engine/speech_model.h"
#include "app/engine/whisper_languages.h"

namespace bramble::app {
namespace {

using Clock = std::chrono::steady_clock;

// A piece's length in seconds and its WAV header both come from this rate: 160000 samples count as
// 10 s.
constexpr int kSampleRate = 16000;

std::string fixed(double value, int decimals) {
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

Clock::duration secondsOf(double seconds) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

/// The host (and port) of `url`, without a user name or password.
std::string hostOf(const std::string& url) {
  std::string_view rest(url);
  if (const auto scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  return std::string(rest);
}

/// The whole request address: the url without a trailing "/" and the path
/// with a leading one.
std::string requestUrl(const RemoteEndpoint& endpoint) {
  std::string url = endpoint.url;
  while (url.ends_with('/')) url.pop_back();
  if (!endpoint.path.empty() && !endpoint.path.starts_with('/')) url += '/';
  return url + endpoint.path;
}

/// Clears a string that held a secret before its memory is given back.
void wipe(std::string& text) {
  // A plain memset before the memory is freed may be dropped by the optimiser; explicit_bzero may
  // not. clear() alone would only set the length and leave the characters in memory.
  if (!text.empty()) explicit_bzero(text.data(), text.size());
  text.clear();
}

/// Whether `endpoint` serves the language `code` (of the language table, or
/// "auto"): a listed tag serves its primary language ("pt-BR": "pt").
bool serves(const RemoteEndpoint& endpoint, const std::string& code) {
  // No list means every language. A listed tag the table does not know gives no code and so
  // matches nothing.
  if (endpoint.languages.empty()) return true;
  return std::ranges::any_of(endpoint.languages,
                             [&code](const std::string& listed) { return whisperLanguageCode(listed) == code; });
}

std::vector<std::string> languagesOf(const RemoteEndpoint& endpoint) {
  if (!endpoint.languages.empty()) return endpoint.languages;
  std::vector<std::string> all(whisperLanguageCodes().begin(), whisperLanguageCodes().end());
  all.emplace_back("auto");
  return all;
}

// At least 1, because an endpoint with room for 0 requests would never be chosen and its pieces
// would wait for ever. Everything that needs the limit asks here, so the recogniser's count and
// the service's agree.
int inFlight(const RemoteEndpoint& endpoint) { return static_cast<int>(std::clamp(endpoint.inFlight, 1U, 64U)); }

}  // namespace

/// One piece of a recording on its way to a server: made by a recogniser,
/// then shared with the service's thread.
struct RemotePiece {
  // Set before the piece is handed to the service; read-only afterwards.
  std::string wav;
  // Bounds the segment times in the answer and, unless the tuning sets one, decides the request's
  // timeout.
  double seconds = 0;
  std::string language;  // the form's "language"; empty: none (detection)
  // Indexes into the service's endpoint list, any of which may get the piece.
  std::vector<std::size_t> endpoints;
  // Given out by `submit` and kept through retries, so a piece tried again goes ahead of the
  // younger ones.
  std::uint64_t order = 0;

  // Guarded by the service's lock.
  bool cancelled = false;
  // True from the start of a transfer to its end; tells `cancel` whether there is a request to
  // abort.
  bool running = false;
  // Counts the try under way as well: 1 during the first.
  int tries = 0;
  // The retry window runs from here, so time spent queueing for a free endpoint is not held
  // against the piece.
  Clock::time_point firstTry{};
  // The clock's epoch at first, which makes a new piece due at once.
  Clock::time_point notBefore{};
  std::optional<std::size_t> lastEndpoint;
  std::string lastStatus;
  // Empty until the piece is concluded. A piece cancelled before that gets none, so nobody should
  // go on waiting for it.
  std::optional<TaskResult<RemoteAnswer>> result;
};

// Sends the pieces of the recognisers that share it. The lock guards the queue, the counts and the
// changing part of each piece; it is let go while curl does network work or sleeps, so submitting,
// cancelling and awaiting do not wait for a server. Methods marked as under the lock rely on `run`
// holding it. Once the thread has started, the transfers and their curl handles are its own until
// it is joined.
class RemoteService {
 public:
  // The counts are sized from the member, which is declared earlier and already filled; the
  // parameter has been moved from by then.
  RemoteService(std::vector<RemoteEndpoint> endpoints, RemoteTuning tuning, std::function<void(std::string_view)> log)
      : endpoints_(std::move(endpoints)), tuning_(tuning), log_(std::move(log)), active_(endpoints_.size(), 0) {}

  RemoteService(const RemoteService&) = delete;
  RemoteService& operator=(const RemoteService&) = delete;

  ~RemoteService() {
    {
      const std::lock_guard hold(lock_);
      stopping_ = true;
    }
    // The wakeup ends a sleep in curl_multi_poll early. The multi handle is cleaned up only after
    // the join, because the leaving thread still takes its transfers out of it.
    if (multi_ != nullptr) curl_multi_wakeup(multi_);
    if (thread_.joinable()) thread_.join();
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
  }

  // Read without the lock: neither the endpoints nor the tuning change after construction.
  const std::vector<RemoteEndpoint>& endpoints() const { return endpoints_; }
  const RemoteTuning& tuning() const { return tuning_; }

  /// Queues `piece` for sending; starts the thread with the first one.
  void submit(const std::shared_ptr<RemotePiece>& piece) {
    {
      const std::lock_guard hold(lock_);
      // The thread is started once and not replaced, so joinable means it is there. When curl
      // gives no handle, the failure becomes the piece's result, which `await` then finds at once,
      // and the next piece tries the start again.
      if (!thread_.joinable()) {
        multi_ = curl_multi_init();
        if (multi_ == nullptr) {
          piece->result =
              std::unexpected(TaskFailure{failure_code::kEngineUnavailable, "The HTTP client could not be started."});
          answered_.notify_all();
          return;
        }
        // The new thread first waits for the lock held here, so it finds the piece already queued.
        thread_ = std::thread([this] { run(); });
      }
      piece->order = nextOrder_++;
      waiting_.push_back(piece);
    }
    // The one multi call curl allows from another thread. A wakeup sent while the thread is not
    // sleeping makes its next poll return at once, so the new piece is not left for the rest of a
    // wait.
    curl_multi_wakeup(multi_);
  }

  /// Stops the work on `pieces` at once: those in flight are aborted.
  void cancel(const std::vector<std::shared_ptr<RemotePiece>>& pieces) {
    bool wake = false;
    {
      const std::lock_guard hold(lock_);
      for (const auto& piece : pieces) {
        piece->cancelled = true;
        // Only a request in flight is worth a wakeup. A piece still queued costs the server
        // nothing and is dropped on the thread's next round, which comes within about a second. It
        // also keeps the multi handle untouched when no thread was started.
        wake = wake || piece->running;
      }
    }
    if (wake) curl_multi_wakeup(multi_);
  }

  /// Waits up to `limit` for `piece`'s result.
  std::optional<TaskResult<RemoteAnswer>> await(RemotePiece& piece, Clock::duration limit) {
    std::unique_lock hold(lock_);
    answered_.wait_for(hold, limit, [&piece] { return piece.result.has_value(); });
    // Still empty after a timeout. A result is moved out but its holder stays set, so a piece must
    // not be awaited again once it has given one.
    return std::move(piece.result);
  }

 private:
  /// One request in flight; only the service's thread touches it.
  struct Transfer {
    // Keeps the audio alive while curl reads it, even when the recogniser has already dropped the
    // piece.
    std::shared_ptr<RemotePiece> piece;
    std::size_t endpoint = 0;
    CURL* easy = nullptr;
    curl_mime* form = nullptr;
    curl_slist* headers = nullptr;
    std::string authorization;
    // How much of the WAV curl has read; `seekWav` sets it back when the upload starts over.
    std::size_t sent = 0;
    std::string body;
    std::size_t limit = 0;  // of the body, in bytes
    bool tooLarge = false;
    char error[CURL_ERROR_SIZE] = {};

    // Curl holds pointers to this object and to its error buffer, so it has to stay at one
    // address; the running map therefore owns it through a unique_ptr.
    Transfer() = default;
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    ~Transfer() {
      // The easy handle goes first, because it still points to the form and the header list.
      if (easy != nullptr) curl_easy_cleanup(easy);
      if (form != nullptr) curl_mime_free(form);
      // The header list holds its own copy of the key.
      for (curl_slist* item = headers; item != nullptr; item = item->next) {
        explicit_bzero(item->data, std::strlen(item->data));
      }
      if (headers != nullptr) curl_slist_free_all(headers);
      wipe(authorization);
    }
  };

  static std::size_t received(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::size_t bytes = size * count;
    // Checked before appending, so the body does not grow past the limit. The flag lets `finish`
    // tell this from other write errors.
    if (transfer->body.size() + bytes > transfer->limit) {
      transfer->tooLarge = true;
      return 0;  // ends the transfer with CURLE_WRITE_ERROR
    }
    transfer->body.append(data, bytes);
    return bytes;
  }

  static std::size_t readWav(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::string& wav = transfer->piece->wav;
    // A WAV of 100044 bytes read into a buffer of 65536 goes as 65536, then 34508, then 0, which
    // ends the part.
    const std::size_t bytes = std::min(size * count, wav.size() - transfer->sent);
    wav.copy(buffer, bytes, transfer->sent);
    transfer->sent += bytes;
    return bytes;
  }

  // Curl rewinds the upload when it has to send it again, for instance after a reused connection
  // turned out to be closed. Without this such a request would fail.
  static int seekWav(void* user, curl_off_t offset, int origin) {
    auto* transfer = static_cast<Transfer*>(user);
    if (origin != SEEK_SET || offset < 0 || static_cast<std::size_t>(offset) > transfer->piece->wav.size()) {
      return CURL_SEEKFUNC_FAIL;
    }
    transfer->sent = static_cast<std::size_t>(offset);
    return CURL_SEEKFUNC_OK;
  }

  void run() {
    std::unique_lock hold(lock_);
    while (!stopping_) {
      // Cancelled pieces go first: their slots are then free for `startDue` in the same round, and
      // a cancelled piece in the queue is not sent.
      abortCancelled();
      startDue(Clock::now());
      const Clock::time_point wake = nextDue();
      hold.unlock();
      int running = 0;
      curl_multi_perform(multi_, &running);
      // Ended transfers are noted before their handles are removed, because a curl message is no
      // longer valid once its handle has left the multi handle. The pointers stay good without the
      // lock, as only this thread destroys transfers.
      std::vector<std::pair<Transfer*, CURLcode>> ended;
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        void* transfer = nullptr;
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer);
        ended.emplace_back(static_cast<Transfer*>(transfer), message->data.result);
      }
      for (const auto& [transfer, code] : ended) curl_multi_remove_handle(multi_, transfer->easy);
      // A time already past gives 0 and so no sleep; the upper bound of a second is how late a
      // change that came without a wakeup can be noticed.
      const auto waitMs = std::clamp<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(wake - Clock::now()).count(), 0, 1000);
      hold.lock();
      for (const auto& [transfer, code] : ended) finish(*transfer, code);
      // An ended transfer has freed a slot and may have queued a retry, so the next round starts
      // at once instead of sleeping. The lock is held again here, as the top of the loop expects.
      if (!ended.empty()) continue;
      hold.unlock();
      curl_multi_poll(multi_, nullptr, 0, static_cast<int>(waitMs), nullptr);
      hold.lock();
    }
    // Leaving: every piece still out ends as cancelled, unanswered.
    for (auto& [easy, transfer] : running_) {
      // Each handle leaves the multi handle before `clear` destroys it with its transfer.
      curl_multi_remove_handle(multi_, easy);
      transfer->piece->running = false;
    }
    running_.clear();
  }

  /// Under the lock.
  void abortCancelled() {
    for (auto it = running_.begin(); it != running_.end();) {
      if (it->second->piece->cancelled) {
        // Taking the handle out stops the request; erasing the entry then frees the handle, the
        // form and the headers. The order matters, as curl must not be left with a freed handle.
        curl_multi_remove_handle(multi_, it->first);
        --active_[it->second->endpoint];
        it->second->piece->running = false;
        it = running_.erase(it);
      } else {
        ++it;
      }
    }
    std::erase_if(waiting_, [](const std::shared_ptr<RemotePiece>& piece) { return piece->cancelled; });
  }

  /// Under the lock: the earliest time a piece waiting to be tried again
  /// may be. Pieces waiting for an endpoint with a request to spare are
  /// started when a transfer ends, which wakes the thread anyway.
  Clock::time_point nextDue() const {
    const Clock::time_point now = Clock::now();
    Clock::time_point next = now + std::chrono::seconds(1);
    for (const auto& piece : waiting_) {
      // A piece that is due but has no free endpoint is passed over: counting it would make the
      // wait 0 and keep the thread spinning until a slot came free.
      if (piece->notBefore > now) next = std::min(next, piece->notBefore);
    }
    return next;
  }

  /// Under the lock: the endpoint for `piece`'s next try, if one has a
  /// request to spare: another than the last one tried when there is
  /// another, the least busy for its size, the earlier one of two alike.
  std::optional<std::size_t> chooseEndpoint(const RemotePiece& piece) const {
    std::optional<std::size_t> best;
    for (const std::size_t index : piece.endpoints) {
      // After a failed try the piece waits for another endpoint even when the last one has room.
      // With a single endpoint there is no choice, and before the first try the empty value
      // matches no index.
      if (piece.endpoints.size() > 1 && piece.lastEndpoint == index) continue;
      const int limit = inFlight(endpoints_[index]);
      if (active_[index] >= limit) continue;
      // Compares the shares in use without dividing: 1 of 4 beats 1 of 2, as 1 * 2 < 1 * 4. The
      // strict comparison keeps the earlier endpoint when the shares are equal.
      if (!best || active_[index] * inFlight(endpoints_[*best]) < active_[*best] * limit) best = index;
    }
    return best;
  }

  /// Under the lock: starts the waiting pieces that are due and have an
  /// endpoint, oldest first.
  void startDue(Clock::time_point now) {
    // Retries are appended at the back, so the age order has to be restored before slots are given
    // out.
    std::ranges::sort(waiting_, {}, &RemotePiece::order);
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      RemotePiece& piece = **it;
      std::optional<std::size_t> endpoint;
      if (piece.notBefore <= now) endpoint = chooseEndpoint(piece);
      if (!endpoint) {
        // Passed over rather than ending the loop: a younger piece may have other endpoints, or be
        // due already.
        ++it;
        continue;
      }
      auto transfer = std::make_unique<Transfer>();
      transfer->piece = *it;
      transfer->endpoint = *endpoint;
      transfer->limit = tuning_.answerLimit;
      if (piece.tries == 0) piece.firstTry = now;
      ++piece.tries;
      piece.lastEndpoint = endpoint;
      // No slot has been taken yet, so there is none to give back; the transfer frees whatever was
      // built when it goes out of scope.
      if (!prepare(*transfer)) {
        conclude(piece,
                 TaskFailure{failure_code::kEngineUnavailable, "The HTTP client could not prepare a request to " +
                                                                   endpointAddress(endpoints_[*endpoint]) + "."});
        it = waiting_.erase(it);
        continue;
      }
      piece.running = true;
      ++active_[*endpoint];
      // Read before the move, which empties `transfer`. The map owns the transfer before curl
      // learns of the handle, and the transfer keeps the piece alive once the queue entry is
      // erased.
      CURL* easy = transfer->easy;
      running_.emplace(easy, std::move(transfer));
      curl_multi_add_handle(multi_, easy);
      it = waiting_.erase(it);
    }
  }

  // Builds the request from the endpoint and the piece, and gives false as soon as curl cannot
  // supply a part. The caller may then simply destroy the transfer. Curl copies the string
  // options, so the local url may go; the transfer, its headers and its form are used by address
  // and have to outlive the handle.
  bool prepare(Transfer& transfer) {
    const RemoteEndpoint& endpoint = endpoints_[transfer.endpoint];
    const RemotePiece& piece = *transfer.piece;
    CURL* easy = transfer.easy = curl_easy_init();
    if (easy == nullptr) return false;
    // Without a set timeout the time allowed grows with the audio: a piece of 30 s gets 60 + 2 *
    // 30 = 120 s.
    const double requestTimeout =
        tuning_.requestTimeout > 0 ? tuning_.requestTimeout : 60 + 2 * std::max(piece.seconds, 0.0);
    const std::string url = requestUrl(endpoint);
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // Timeouts must not use signals, which would reach the whole process from this thread.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_VERBOSE, 0L);
    // A redirect comes back as a 3xx status, which `finish` reports, so the audio does not go to a
    // host other than the one configured.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(tuning_.connectTimeout * 1000));
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(requestTimeout * 1000));
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (endpoint.caFile && !endpoint.caFile->empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, endpoint.caFile->c_str());
    curl_easy_setopt(easy, CURLOPT_USERAGENT, "Bramble");
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer.error);
    // `run` gets the transfer back from the finished handle through this pointer.
    curl_easy_setopt(easy, CURLOPT_PRIVATE, &transfer);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &RemoteService::received);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);

    const auto addHeader = [&transfer](const char* line) {
      // A failed append gives null and leaves the old list as it was, so the list is replaced only
      // on success and can still be freed.
      curl_slist* list = curl_slist_append(transfer.headers, line);
      if (list == nullptr) return false;
      transfer.headers = list;
      return true;
    };
    // No "Expect: 100-continue": some servers never answer it, and the
    // request waits a second for nothing.
    if (!addHeader("Expect:") || !addHeader("Accept: application/json")) return false;
    if (!endpoint.apiKey.empty()) {
      transfer.authorization = "Authorization: Bearer " + endpoint.apiKey.reveal();
      if (!addHeader(transfer.authorization.c_str())) return false;
      // The list has its own copy by now, so this one need not stay in memory while the request
      // runs.
      wipe(transfer.authorization);
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer.headers);

    curl_mime* form = transfer.form = curl_mime_init(easy);
    if (form == nullptr) return false;
    const auto field = [form](const char* name, const std::string& value) {
      curl_mimepart* part = curl_mime_addpart(form);
      return part != nullptr && curl_mime_name(part, name) == CURLE_OK &&
             curl_mime_data(part, value.c_str(), CURL_ZERO_TERMINATED) == CURLE_OK;
    };
    // The audio is not copied into the form: curl draws it from the piece through the callbacks,
    // and the size given up front lets it announce the length of the upload.
    curl_mimepart* file = curl_mime_addpart(form);
    if (file == nullptr || curl_mime_name(file, "file") != CURLE_OK ||
        curl_mime_filename(file, "piece.wav") != CURLE_OK || curl_mime_type(file, "audio/wav") != CURLE_OK ||
        curl_mime_data_cb(file, static_cast<curl_off_t>(piece.wav.size()), &RemoteService::readWav,
                          &RemoteService::seekWav, nullptr, &transfer) != CURLE_OK) {
      return false;
    }
    // The segments with their times that `readRemoteAnswer` insists on come with the
    // "verbose_json" form.
    if (!field("model", endpoint.model) || !field("response_format", "verbose_json") || !field("temperature", "0")) {
      return false;
    }
    if (!piece.language.empty() && !field("language", piece.language)) return false;
    curl_easy_setopt(easy, CURLOPT_MIMEPOST, form);
    return true;
  }

  /// Under the lock: a transfer ended with `code`.
  void finish(Transfer& ended, CURLcode code) {
    const auto found = running_.find(ended.easy);
    if (found == running_.end()) return;
    // Ownership moves here before the entry is erased, so `ended` and the handle stay valid to the
    // end of this method, where the messages still read from them.
    std::unique_ptr<Transfer> transfer = std::move(found->second);
    running_.erase(found);
    --active_[transfer->endpoint];
    RemotePiece& piece = *transfer->piece;
    piece.running = false;
    // The slot is already given back above. No result is set, as nobody waits for a cancelled
    // piece.
    if (piece.cancelled) return;

    const RemoteEndpoint& endpoint = endpoints_[transfer->endpoint];
    const std::string address = endpointAddress(endpoint);
    long status = 0;
    curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
    // Seconds, as curl works them out from the server's Retry-After header; 0 when there was none.
    curl_off_t retryAfter = 0;
    curl_easy_getinfo(transfer->easy, CURLINFO_RETRY_AFTER, &retryAfter);

    if (code == CURLE_WRITE_ERROR && transfer->tooLarge) {
      conclude(piece, TaskFailure{failure_code::kEngineAnswerInvalid,
                                  oneLine("The speech server " + address + " answered with more than " +
                                          std::to_string(transfer->limit >> 20) + " MiB; nothing of it was kept.")});
      return;
    }
    if (code != CURLE_OK) {
      const std::string why = transfer->error[0] != '\0' ? transfer->error : curl_easy_strerror(code);
      // A bad certificate or an unusable url will not get better with another try, so these end
      // the piece at once. Other transport errors, such as a refused connection or a timeout, are
      // tried again.
      const bool certificate = code == CURLE_PEER_FAILED_VERIFICATION || code == CURLE_SSL_CACERT_BADFILE ||
                               code == CURLE_SSL_CERTPROBLEM || code == CURLE_SSL_ISSUER_ERROR ||
                               code == CURLE_SSL_PINNEDPUBKEYNOTMATCH || code == CURLE_UNSUPPORTED_PROTOCOL ||
                               code == CURLE_URL_MALFORMAT;
      if (certificate) {
        conclude(piece, TaskFailure{failure_code::kEngineRejected,
                                    oneLine("The speech server " + address + " cannot be used: " + why + ".")});
        return;
      }
      retryOrFail(transfer->piece, address, oneLine(why), 0);
      return;
    }
    const std::string statusText = "HTTP " + std::to_string(status);
    if (status >= 200 && status < 300) {
      auto answer = readRemoteAnswer(transfer->body, piece.seconds);
      if (!answer) {
        // The text belongs to the easy handle, so it is used while the transfer still lives. An
        // answer that cannot be read is final and not asked for again.
        char* type = nullptr;
        curl_easy_getinfo(transfer->easy, CURLINFO_CONTENT_TYPE, &type);
        conclude(piece, TaskFailure{failure_code::kEngineAnswerInvalid,
                                    oneLine("The speech server " + address +
                                            " answered with no transcription: " + answer.error() + " (" +
                                            (type == nullptr ? "no content type" : type) + ")" + ".")});
        return;
      }
      conclude(piece, TaskResult<RemoteAnswer>(std::move(*answer)));
      return;
    }
    if (status >= 300 && status < 400) {
      char* location = nullptr;
      curl_easy_getinfo(transfer->easy, CURLINFO_REDIRECT_URL, &location);
      conclude(piece,
               TaskFailure{failure_code::kEngineRejected,
                           oneLine("The speech server " + address + " answered " + statusText + ", a redirect to " +
                                   (location == nullptr ? std::string("nowhere") : hostOf(location)) +
                                   ", which is not followed: set the endpoint's url to where the server is.")});
      return;
    }
    // These statuses speak of a passing state of the server. The remaining ones, such as 401 or
    // 404, would come again for the same request and are final.
    if (status == 408 || status == 425 || status == 429 || status >= 500) {
      retryOrFail(transfer->piece, address, statusText, static_cast<double>(retryAfter));
      return;
    }
    conclude(piece, TaskFailure{failure_code::kEngineRejected,
                                oneLine("The speech server " + address + " refused the request (" + statusText +
                                        "): " + serverMessage(transfer->body, endpoint.apiKey.reveal()))});
  }

  /// Under the lock: after a try that failed for a passing reason, tries
  /// again later or gives up.
  void retryOrFail(const std::shared_ptr<RemotePiece>& shared, const std::string& address, const std::string& status,
                   double retryAfter) {
    RemotePiece& piece = *shared;
    piece.lastStatus = address + ": " + status;
    const Clock::time_point now = Clock::now();
    const double elapsed = std::chrono::duration<double>(now - piece.firstTry).count();
    std::string giveUp;
    // Doubles with each failed try: with a first backoff of 1 s and a longest one of 30 s, the
    // fourth failure gives 8 s and the sixth 30 s instead of 32.
    double wait = std::min(tuning_.longestBackoff, tuning_.firstBackoff * std::pow(2.0, piece.tries - 1));
    // Half of the wait is fixed and up to half is random, so 8 s becomes 4 to 8 s. Pieces that
    // failed together then do not all return at the same moment.
    wait = wait / 2 + std::uniform_real_distribution<double>(0, wait / 2)(random_);
    if (retryAfter > tuning_.longestRetryAfter) {
      giveUp = "it asked to wait " + fixed(retryAfter, 0) + " s";
    } else {
      // The server's own wait is a lower bound and may exceed the longest backoff.
      wait = std::max(wait, retryAfter);
    }
    if (giveUp.empty() && piece.tries >= tuning_.tries) giveUp = "no tries left";
    // The coming wait counts too: with a window of 60 s, 55 s gone and 8 s to wait, the piece
    // fails now instead of sleeping first.
    if (giveUp.empty() && elapsed + wait > tuning_.retryWindow) giveUp = "no time left";
    if (!giveUp.empty()) {
      conclude(piece, TaskFailure{failure_code::kEngineUnavailable,
                                  oneLine("No answer from the speech server after " + std::to_string(piece.tries) +
                                          (piece.tries == 1 ? " try" : " tries") + " in " + fixed(elapsed, 1) + " s (" +
                                          giveUp + "); last: " + piece.lastStatus + ".")});
      return;
    }
    if (log_) {
      log_("remote: " + piece.lastStatus + "; trying again in " + fixed(wait, 1) + " s (try " +
           std::to_string(piece.tries + 1) + " of " + std::to_string(tuning_.tries) + ")");
    }
    piece.notBefore = now + secondsOf(wait);
    // The slot is free during the wait, so other pieces can use it; `startDue` picks this one up
    // once its time has come.
    waiting_.push_back(shared);
  }

  /// Under the lock.
  void conclude(RemotePiece& piece, TaskFailure failure) {
    conclude(piece, TaskResult<RemoteAnswer>(std::unexpected(std::move(failure))));
  }
  void conclude(RemotePiece& piece, TaskResult<RemoteAnswer> result) {
    // The log is called with the lock held, so it must not call back into this service.
    if (!result && log_) log_("remote: " + result.error().code + ": " + result.error().detail);
    piece.result = std::move(result);
    // Recognisers on several threads share the one condition variable, each waiting for its own
    // piece, so waking just one could wake the wrong one.
    answered_.notify_all();
  }

  std::vector<RemoteEndpoint> endpoints_;
  const RemoteTuning tuning_;
  const std::function<void(std::string_view)> log_;

  std::mutex lock_;
  std::condition_variable answered_;
  bool stopping_ = false;
  std::uint64_t nextOrder_ = 0;
  std::deque<std::shared_ptr<RemotePiece>> waiting_;
  std::map<CURL*, std::unique_ptr<Transfer>> running_;
  // Requests in flight for each endpoint, by index. Each start adds one, and each end or abort
  // takes it off again; a missed one would lose the slot for good.
  std::vector<int> active_;
  std::minstd_rand random_{std::random_device{}()};
  // Null until the first piece is submitted, which is why the destructor tests it.
  CURLM* multi_ = nullptr;
  std::thread thread_;
};

namespace {

/// Sends a recording's pieces to the service and takes their answers back
/// in order. One thread uses it at a time.
class RemoteRecognizer final : public Recognizer {
 public:
  RemoteRecognizer(std::shared_ptr<RemoteService> service, std::vector<std::size_t> endpoints)
      : service_(std::move(service)), endpoints_(std::move(endpoints)) {}
  RemoteRecognizer(const RemoteRecognizer&) = delete;
  RemoteRecognizer& operator=(const RemoteRecognizer&) = delete;
  // Pieces still out would otherwise keep servers busy with answers nobody takes. The call names
  // the class because a destructor does not dispatch to a derived one.
  ~RemoteRecognizer() override { RemoteRecognizer::dropPieces(); }

  double windowSeconds() const override { return service_->tuning().pieceSeconds; }

  std::size_t piecesAtOnce() const override {
    std::size_t total = 0;
    for (const std::size_t index : endpoints_) {
      total += static_cast<std::size_t>(inFlight(service_->endpoints()[index]));
    }
    // Limits of 4 and 2 give 6. It stays above 0, since 0 would tell the caller to use `recognize`
    // for one piece at a time.
    return std::max<std::size_t>(1, total);
  }

  void startRecording(const SpeechModel& model) override {
    // Pieces left from the last recording must go first, or `receive` would hand their text to
    // this one.
    dropPieces();
    // An empty language leaves the form's field out, so the server detects it.
    language_ = model.engineLanguage == "auto" ? "" : model.engineLanguage;
    detected_.clear();
    first_ = true;
  }

  void send(std::span<const std::int16_t> samples) override {
    auto piece = std::make_shared<RemotePiece>();
    piece->seconds = static_cast<double>(samples.size()) / kSampleRate;
    piece->wav = wavFile(samples, kSampleRate);
    piece->language = language_;
    piece->endpoints = endpoints_;
    service_->submit(piece);
    // Kept in sending order, so answers are taken back in that order whichever server is done
    // first. A failure to start the client is not seen here; it waits in the piece for `receive`.
    out_.push_back(std::move(piece));
  }

  TaskResult<std::optional<std::vector<Segment>>> receive(const KeepGoing& keepGoing) override {
    if (out_.empty()) {
      return std::unexpected(TaskFailure{failure_code::kRecognitionFailed, "No piece was sent."});
    }
    std::optional<TaskResult<RemoteAnswer>> result;
    // Waits in slices of 0.1 s, so that a request to stop is heard while the server is still
    // working.
    while (!(result = service_->await(*out_.front(), std::chrono::milliseconds(100)))) {
      if (!keepGoing(0)) {
        dropPieces();
        return std::nullopt;
      }
    }
    // Taken off before the result is looked at, so a failure cancels just the pieces behind it.
    out_.pop_front();
    if (!*result) {
      dropPieces();
      return std::unexpected(std::move(result->error()));
    }
    // Only the first answer of a recording decides, and only when no language was asked for. If it
    // names none, the language stays unknown even when a later piece has one.
    if (first_ && language_.empty()) detected_ = (*result)->language;
    first_ = false;
    return std::move((*result)->segments);
  }

  TaskResult<std::optional<std::vector<Segment>>> recognize(std::span<const std::int16_t> samples,
                                                            const KeepGoing& keepGoing) override {
    // Nothing may be out at this point, because `receive` gives the oldest piece and that would be
    // an earlier one.
    send(samples);
    return receive(keepGoing);
  }

  void dropPieces() override {
    if (out_.empty()) return;
    service_->cancel({out_.begin(), out_.end()});
    out_.clear();
  }

  std::string detectedLanguage() const override { return detected_; }

 private:
  std::shared_ptr<RemoteService> service_;
  std::vector<std::size_t> endpoints_;
  std::string language_;
  std::string detected_;
  bool first_ = true;
  std::deque<std::shared_ptr<RemotePiece>> out_;
};

}  // namespace

std::string endpointAddress(const RemoteEndpoint& endpoint) {
  const std::string url = requestUrl(endpoint);
  const auto scheme = url.find("://");
  const std::size_t authority = scheme == std::string::npos ? 0 : scheme + 3;
  const std::size_t rest = std::min(url.size(), url.find_first_of("/?#", authority));
  std::string path = url.substr(rest);
  path = path.substr(0, path.find_first_of("?#"));
  return url.substr(0, authority) + hostOf(url) + path;
}

std::shared_ptr<RemoteService> makeRemoteService(std::vector<RemoteEndpoint> endpoints, RemoteTuning tuning,
                                                 std::function<void(std::string_view line)> log) {
  static std::once_flag started;
  // Curl's global setup belongs to the whole process, so further services must not repeat it.
  std::call_once(started, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (std::ranges::any_of(endpoints, [](const RemoteEndpoint& endpoint) { return !endpoint.apiKey.empty(); })) {
    // A core file would hold the key: none is written while the process has one.
    const rlimit none{0, 0};
    // Lowers the hard limit along with the soft one, so an unprivileged process cannot raise it
    // again. It holds for the whole process and the children it starts.
    setrlimit(RLIMIT_CORE, &none);
  }
  return std::make_shared<RemoteService>(std::move(endpoints), tuning, std::move(log));
}

RemoteEngine::RemoteEngine(std::shared_ptr<RemoteService> service, std::vector<std::size_t> endpoints, bool afterLocal)
    : service_(std::move(service)), endpoints_(std::move(endpoints)), afterLocal_(afterLocal) {}

TaskResult<SpeechModel> RemoteEngine::modelFor(std::string_view language) const {
  // An unknown language gives no code and so no serving endpoint, and ends in the same failure as
  // a known one that no endpoint lists.
  const std::optional<std::string> code = whisperLanguageCode(language);
  std::vector<std::size_t> serving;
  if (code) {
    for (const std::size_t index : endpoints_) {
      if (serves(service_->endpoints()[index], *code)) serving.push_back(index);
    }
  }
  if (serving.empty()) return std::unexpected(unsupportedLanguage(language, installedLanguages(installedModels())));
  // The name shows where the audio goes: each host and each model once.
  std::vector<std::string> hosts;
  std::vector<std::string> models;
  std::string indexes;
  for (const std::size_t index : serving) {
    const RemoteEndpoint& endpoint = service_->endpoints()[index];
    if (std::ranges::find(hosts, hostOf(endpoint.url)) == hosts.end()) hosts.push_back(hostOf(endpoint.url));
    if (std::ranges::find(models, endpoint.model) == models.end()) models.push_back(endpoint.model);
    indexes += (indexes.empty() ? "" : ",") + std::to_string(index);
  }
  const auto joined = [](const std::vector<std::string>& parts) {
    std::string text;
    for (const std::string& part : parts) text += (text.empty() ? "" : " + ") + part;
    return text;
  };
  // The code is set here, as `serving` is filled only when there is one. The model file is no path
  // but a list such as "remote:0,2", which `load` reads back; it means something only with the
  // service whose endpoints were counted.
  return SpeechModel{
      .tag = displayLanguageTag(foldLanguageTag(language)),
      .acousticModel = {},
      .languageModel = {},
      .dictionary = {},
      .engine = kRemoteEngineName,
      .name = joined(hosts) + ", " + joined(models),
      .modelFile = "remote:" + indexes,
      .engineLanguage = *code,
      .revision = {},
  };
}

TaskResult<std::unique_ptr<Recognizer>> RemoteEngine::load(const SpeechModel& model) const {
  std::vector<std::size_t> endpoints;
  std::string_view indexes(model.modelFile);
  if (indexes.starts_with("remote:")) indexes.remove_prefix(7);
  while (!indexes.empty()) {
    const std::string_view part = indexes.substr(0, indexes.find(','));
    // Takes the comma along with the part; the minimum covers the last part, which has none. "0,2"
    // leaves "2" and then nothing.
    indexes.remove_prefix(std::min(indexes.size(), part.size() + 1));
    std::size_t index = 0;
    for (const char c : part) index = index * 10 + static_cast<std::size_t>(c - '0');
    // The number above is worked out before its characters are checked; a part with anything but
    // digits is refused here before the number is used.
    if (part.empty() || !std::ranges::all_of(part, [](char c) { return c >= '0' && c <= '9'; }) ||
        index >= service_->endpoints().size()) {
      // One bad index refuses the whole model instead of going on with fewer servers than it
      // names.
      endpoints.clear();
      break;
    }
    endpoints.push_back(index);
  }
  if (endpoints.empty()) {
    return std::unexpected(
        TaskFailure{failure_code::kModelLoadFailed, oneLine("No speech server for the model " + model.name + ".")});
  }
  // No server is contacted here, so one that cannot be reached shows up only when a piece is
  // received.
  return std::unique_ptr<Recognizer>(new RemoteRecognizer(service_, std::move(endpoints)));
}

std::vector<InstalledModel> RemoteEngine::installedModels() const {
  std::vector<InstalledModel> installed;
  for (const std::size_t index : endpoints_) {
    const RemoteEndpoint& endpoint = service_->endpoints()[index];
    const int limit = inFlight(endpoint);
    std::string detail =
        endpointAddress(endpoint) + ", " + std::to_string(limit) + (limit > 1 ? " requests" : " request") + " at once";
    // Names where the key comes from, not the key itself, since this text is shown to people.
    if (!endpoint.apiKeySource.empty()) detail += ", key from " + endpoint.apiKeySource;
    if (afterLocal_) detail += ", after the local engines";
    installed.push_back(InstalledModel{kRemoteEngineName, endpoint.model, languagesOf(endpoint), detail});
  }
  return installed;
}

}  // namespace bramble::app
