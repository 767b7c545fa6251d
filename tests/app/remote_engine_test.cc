#include "app/engine/remote_engine.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>

#include "app/engine/remote_answer.h"
#include "app/engine/transcription.h"
#include "support/fault_server.h"
#include "support/process_runner.h"
#include "wav_fixture.h"

namespace bramble::app {
namespace {

using bramble::testing::FaultServer;
using bramble::testing::httpReply;
using bramble::testing::ServedRequest;
using bramble::testing::ServerReply;

/// Short waits, few tries, small answers: every row ends in seconds.
RemoteTuning quickTuning() {
  RemoteTuning tuning;
  tuning.connectTimeout = 2;
  tuning.requestTimeout = 2;
  tuning.tries = 3;
  tuning.retryWindow = 20;
  tuning.firstBackoff = 0.05;
  tuning.longestBackoff = 0.2;
  tuning.longestRetryAfter = 5;
  tuning.answerLimit = 1 << 20;
  return tuning;
}

/// A "verbose_json" answer: one segment per second of the piece, each
/// naming the request and its second.
std::string goodAnswer(const ServedRequest& request, const std::string& language = "english") {
  nlohmann::json segments = nlohmann::json::array();
  const double seconds =
      static_cast<double>(request.fields.contains("file") ? request.fields.at("file").size() : 44) / 32000.0;
  for (int s = 0; s + 1 <= static_cast<int>(seconds) || s == 0; ++s) {
    segments.push_back({{"id", s},
                        {"start", s},
                        {"end", std::min<double>(s + 1, seconds)},
                        {"text", " request " + std::to_string(request.index) + " second " + std::to_string(s)}});
  }
  return nlohmann::json{{"task", "transcribe"}, {"language", language}, {"text", "..."}, {"segments", segments}}.dump();
}

ServerReply good(const ServedRequest& request) { return httpReply(200, goodAnswer(request)); }

struct RemoteRun {
  TranscriptionOutcome outcome;
  double seconds = 0;
  std::vector<std::string> log;

  const TaskFailure* failure() const { return std::get_if<TaskFailure>(&outcome); }
  const Transcription* transcription() const { return std::get_if<Transcription>(&outcome); }
};

std::string describe(const RemoteRun& run) {
  if (const TaskFailure* failure = run.failure()) return failure->code + ": " + failure->detail;
  if (run.transcription() != nullptr) return "transcribed";
  return "stopped";
}

/// Transcribes `audio` through `endpoints`; the service and its thread are
/// gone when it returns.
RemoteRun transcribeRemotely(std::vector<RemoteEndpoint> endpoints, const RemoteTuning& tuning,
                             const std::string& audio, const std::string& language = "en-US",
                             const ProgressCheck& progress = {}) {
  RemoteRun run;
  std::mutex logLock;
  std::vector<std::size_t> indexes;
  for (std::size_t i = 0; i < endpoints.size(); ++i) indexes.push_back(i);
  const auto started = std::chrono::steady_clock::now();
  {
    auto service = makeRemoteService(std::move(endpoints), tuning, [&](std::string_view line) {
      const std::lock_guard hold(logLock);
      run.log.emplace_back(line);
    });
    const RemoteEngine engine(service, indexes);
    service.reset();
    auto model = engine.modelFor(language);
    EXPECT_TRUE(model) << language;
    if (!model) return run;
    std::unique_ptr<Recognizer> recognizer;
    run.outcome = transcribeRecording(
        audio, *model, 16000,
        [&]() -> TaskResult<Recognizer*> {
          auto loaded = engine.load(*model);
          if (!loaded) return std::unexpected(loaded.error());
          recognizer = std::move(*loaded);
          return recognizer.get();
        },
        3600, progress ? progress : [](double, double) { return true; });
  }
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return run;
}

class RemoteEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    audio_ = directory_.file("talk.wav");
    bramble::testing::writeFile(audio_, testing::wavOf(testing::toneBursts(6)));
  }

  RemoteEndpoint endpoint(const FaultServer& server, unsigned inFlight = 1) const {
    RemoteEndpoint endpoint;
    endpoint.url = server.url();
    endpoint.model = "test-model";
    endpoint.inFlight = inFlight;
    return endpoint;
  }

  bramble::testing::TemporaryDirectory directory_;
  std::string audio_;
};

TEST_F(RemoteEngineTest, SendsEachPieceAsAFormAndMapsTheSegmentsOntoTheRecording) {
  FaultServer server(good);
  RemoteTuning tuning = quickTuning();
  tuning.pieceSeconds = 3;
  const RemoteRun run = transcribeRemotely({endpoint(server)}, tuning, audio_, "pt-BR");
  ASSERT_NE(run.transcription(), nullptr) << describe(run);
  const std::vector<ServedRequest> requests = server.requests();
  ASSERT_GE(requests.size(), 3U);
  double offset = 0;
  for (const ServedRequest& request : requests) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/v1/audio/transcriptions");
    EXPECT_TRUE(request.headers.at("content-type").starts_with("multipart/form-data"))
        << request.headers.at("content-type");
    EXPECT_FALSE(request.headers.contains("authorization"));
    EXPECT_EQ(request.fields.at("model"), "test-model");
    EXPECT_EQ(request.fields.at("language"), "pt");
    EXPECT_EQ(request.fields.at("response_format"), "verbose_json");
    EXPECT_EQ(request.fields.at("temperature"), "0");
    const std::string& wav = request.fields.at("file");
    ASSERT_GT(wav.size(), 44U);
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
    // No piece longer than the configured length.
    EXPECT_LE(static_cast<double>(wav.size() - 44) / 32000, 3.0 + 1e-9);
    offset += static_cast<double>(wav.size() - 44) / 32000;
  }
  const Transcript& transcript = run.transcription()->transcript;
  EXPECT_EQ(transcript.engine, "Remote");
  EXPECT_EQ(transcript.model, "127.0.0.1:" + std::to_string(server.port()) + ", test-model");
  // In the recording's order, each piece's segments after its start.
  ASSERT_FALSE(transcript.segments.empty());
  for (std::size_t i = 1; i < transcript.segments.size(); ++i) {
    EXPECT_GE(transcript.segments[i].start, transcript.segments[i - 1].start);
  }
  EXPECT_LE(transcript.segments.back().end, transcript.duration + 1e-9);
  EXPECT_EQ(transcript.segments.front().text, "request 0 second 0");
  EXPECT_TRUE(run.transcription()->detectedLanguage.empty()) << "a language was asked for";
}

TEST_F(RemoteEngineTest, AutoSendsNoLanguageAndKeepsTheOneDetected) {
  FaultServer server([](const ServedRequest& request) { return httpReply(200, goodAnswer(request, "German")); });
  const RemoteRun run = transcribeRemotely({endpoint(server)}, quickTuning(), audio_, "auto");
  ASSERT_NE(run.transcription(), nullptr) << describe(run);
  EXPECT_EQ(run.transcription()->detectedLanguage, "de");
  for (const ServedRequest& request : server.requests()) EXPECT_FALSE(request.fields.contains("language"));
}

TEST_F(RemoteEngineTest, PiecesGoOutAtOnceUpToTheLimitAndComeBackInOrder) {
  // Each request is held until three are in, or a few seconds have passed;
  // later pieces are answered first.
  std::atomic<FaultServer*> self = nullptr;
  FaultServer server([&self](const ServedRequest& request) {
    FaultServer& me = *self.load();
    me.waitForRequests(request.index + 3 - request.index % 3, 5);
    ServerReply reply = good(request);
    reply.delaySeconds = 0.05 * (2 - request.index % 3);
    return reply;
  });
  self = &server;
  RemoteTuning tuning = quickTuning();
  tuning.pieceSeconds = 2;
  tuning.requestTimeout = 30;
  std::vector<double> progress;
  const RemoteRun run = transcribeRemotely({endpoint(server, 3)}, tuning, audio_, "en", [&](double done, double) {
    progress.push_back(done);
    return true;
  });
  ASSERT_NE(run.transcription(), nullptr) << describe(run);
  EXPECT_EQ(server.mostAtOnce(), 3);
  const Transcript& transcript = run.transcription()->transcript;
  for (std::size_t i = 1; i < transcript.segments.size(); ++i) {
    EXPECT_LE(transcript.segments[i - 1].start, transcript.segments[i].start);
  }
  // Every piece's text, each once.
  const int requests = static_cast<int>(server.requests().size());
  for (int r = 0; r < requests; ++r) {
    EXPECT_EQ(std::ranges::count_if(
                  transcript.segments,
                  [r](const Segment& s) { return s.text.starts_with("request " + std::to_string(r) + " "); }),
              1);
  }
  // Progress moves as the pieces come back, never backwards.
  EXPECT_TRUE(std::ranges::is_sorted(progress));
  EXPECT_NEAR(progress.back(), transcript.duration, 1.0);
}

TEST_F(RemoteEngineTest, PiecesAreSpreadOverTheEndpointsAndFailuresMoveToAnother) {
  // Each good server holds its first request until the other has one too:
  // pieces that all went to one of them would wait seconds, and fail the
  // count below.
  std::atomic<FaultServer*> firstServer = nullptr;
  std::atomic<FaultServer*> secondServer = nullptr;
  const auto holdingFor = [](std::atomic<FaultServer*>& other) {
    return [&other](const ServedRequest& request) {
      if (request.index == 0) other.load()->waitForRequests(1, 5);
      return good(request);
    };
  };
  FaultServer first(holdingFor(secondServer));
  FaultServer second(holdingFor(firstServer));
  firstServer = &first;
  secondServer = &second;
  FaultServer refusing([](const ServedRequest&) { return httpReply(503, "{\"error\":\"busy\"}"); });
  RemoteTuning tuning = quickTuning();
  tuning.pieceSeconds = 2;
  tuning.requestTimeout = 30;
  // Two tries: a piece that failed at the busy endpoint succeeds only when
  // its second try goes to another one.
  tuning.tries = 2;
  const RemoteRun run =
      transcribeRemotely({endpoint(refusing, 1), endpoint(first, 2), endpoint(second, 2)}, tuning, audio_);
  ASSERT_NE(run.transcription(), nullptr) << describe(run);
  EXPECT_GT(first.requests().size(), 0U);
  EXPECT_GT(second.requests().size(), 0U);
  EXPECT_GT(refusing.requests().size(), 0U);
}

TEST_F(RemoteEngineTest, TheKeyGoesInTheHeaderAndNowhereElse) {
  const std::string key = "sk-test-3f9a1c7e5b";
  FaultServer server([&key](const ServedRequest& request) {
    if (request.index == 0) return httpReply(503, "{}");
    return httpReply(401, "{\"error\":{\"message\":\"Incorrect API key provided: " + key + ".\"}}");
  });
  RemoteEndpoint withKey = endpoint(server);
  withKey.apiKey = ApiKey(key);
  withKey.url = "http://user:password@127.0.0.1:" + std::to_string(server.port());
  const RemoteRun run = transcribeRemotely({withKey}, quickTuning(), audio_);
  ASSERT_NE(run.failure(), nullptr) << describe(run);
  EXPECT_EQ(run.failure()->code, failure_code::kEngineRejected);
  EXPECT_NE(run.failure()->detail.find("Incorrect API key provided: [api key]."), std::string::npos)
      << run.failure()->detail;
  EXPECT_EQ(run.failure()->detail.find(key), std::string::npos);
  EXPECT_EQ(run.failure()->detail.find("password"), std::string::npos);
  for (const ServedRequest& request : server.requests())
    EXPECT_EQ(request.headers.at("authorization"), "Bearer " + key);
  ASSERT_FALSE(run.log.empty());
  for (const std::string& line : run.log) {
    EXPECT_EQ(line.find(key), std::string::npos) << line;
    EXPECT_EQ(line.find("password"), std::string::npos) << line;
  }
  // A process that holds a key writes no core file.
  rlimit core{};
  ASSERT_EQ(getrlimit(RLIMIT_CORE, &core), 0);
  EXPECT_EQ(core.rlim_cur, 0U);
  EXPECT_EQ(core.rlim_max, 0U);
}

/// One misbehaviour of a server: how the server answers each request, and
/// what the task ends as.
struct FaultRow {
  const char* what;
  std::function<ServerReply(const ServedRequest&)> answer;
  const char* code;  // "" : transcribed
  std::vector<std::string> detail;
  int requests;  // -1: not checked
};

std::string json404() { return "{\"error\":{\"message\":\"The model `test-model` does not exist\",\"type\":\"x\"}}"; }

std::vector<FaultRow> faultRows() {
  const auto always = [](ServerReply reply) { return [reply](const ServedRequest&) { return reply; }; };
  const auto firstThen = [](ServerReply first) {
    return [first](const ServedRequest& request) { return request.index == 0 ? first : good(request); };
  };
  const std::string valid = "{\"segments\":[{\"start\":0,\"end\":1,\"text\":\" fine\"}]}";
  ServerReply slowHeaders{"", 0, 30};
  ServerReply slowBody = httpReply(200, valid);
  slowBody.bytes.resize(slowBody.bytes.size() - 10);
  slowBody.holdSeconds = 30;
  ServerReply cutShort = httpReply(200, valid);
  cutShort.bytes.resize(cutShort.bytes.size() - 10);
  const ServerReply closedMidBody{
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n{\"segments\":[{\"s",
      0, 0};
  const ServerReply reset{"", 0, 0};
  const ServerReply notHttp{"\x01\x02garbage that is not HTTP\r\n\r\n", 0, 0};
  return {
      {"500 every time",
       always(httpReply(500, "{\"error\":\"boom\"}")),
       failure_code::kEngineUnavailable,
       {"after 3 tries", "HTTP 500", "/v1/audio/transcriptions"},
       3},
      {"502 then an answer", firstThen(httpReply(502, "bad gateway", "text/plain")), "", {}, 2},
      {"503 every time", always(httpReply(503, "")), failure_code::kEngineUnavailable, {"HTTP 503"}, 3},
      {"429 with Retry-After, then an answer",
       firstThen(httpReply(429, "{}", "application/json", "Retry-After: 1\r\n")),
       "",
       {},
       2},
      {"429 asking for an hour",
       always(httpReply(429, "{}", "application/json", "Retry-After: 3600\r\n")),
       failure_code::kEngineUnavailable,
       {"asked to wait 3600 s", "HTTP 429"},
       1},
      {"connection reset without an answer", always(reset), failure_code::kEngineUnavailable, {"after 3 tries"}, 3},
      {"reset, then an answer", firstThen(reset), "", {}, 2},
      {"slow headers", always(slowHeaders), failure_code::kEngineUnavailable, {"timed out", "after 3 tries"}, 3},
      {"slow body", always(slowBody), failure_code::kEngineUnavailable, {"timed out"}, 3},
      {"body cut short", always(cutShort), failure_code::kEngineUnavailable, {"after 3 tries"}, 3},
      {"body cut short, then an answer", firstThen(cutShort), "", {}, 2},
      {"connection closed mid-body", always(closedMidBody), failure_code::kEngineUnavailable, {"after 3 tries"}, 3},
      // Something else listens there: trying again changes nothing.
      {"not HTTP at all", always(notHttp), failure_code::kEngineRejected, {"cannot be used"}, 1},
      {"400",
       always(httpReply(400, "{\"error\":\"no 'file' field in the request\"}")),
       failure_code::kEngineRejected,
       {"HTTP 400", "no 'file' field in the request"},
       1},
      {"401",
       always(httpReply(401, "{\"error\":{\"message\":\"Invalid token\"}}")),
       failure_code::kEngineRejected,
       {"HTTP 401", "Invalid token"},
       1},
      {"403",
       always(httpReply(403, "Forbidden here", "text/plain")),
       failure_code::kEngineRejected,
       {"HTTP 403", "Forbidden here"},
       1},
      {"404",
       always(httpReply(404, json404())),
       failure_code::kEngineRejected,
       {"HTTP 404", "The model `test-model` does not exist"},
       1},
      {"413 with a long message",
       always(httpReply(413, std::string(5000, 'x'))),
       failure_code::kEngineRejected,
       {"HTTP 413", std::string(200, 'x') + "..."},
       1},
      {"redirect to another host",
       always(httpReply(302, "", "", "Location: http://elsewhere.example:8080/v1/audio/transcriptions\r\n")),
       failure_code::kEngineRejected,
       {"HTTP 302", "elsewhere.example:8080", "not followed"},
       1},
      {"garbage",
       always(httpReply(200, "\x89PNG\r\n garbage", "application/json")),
       failure_code::kEngineAnswerInvalid,
       {"not JSON"},
       1},
      {"a web page",
       always(httpReply(200, "<html><body>Log in</body></html>", "text/html")),
       failure_code::kEngineAnswerInvalid,
       {"not JSON", "text/html"},
       1},
      {"a plain-text type over a good answer", always(httpReply(200, valid, "text/plain")), "", {}, 1},
      {"JSON without segments",
       always(httpReply(200, "{\"text\":\"hello\"}")),
       failure_code::kEngineAnswerInvalid,
       {"no \"segments\""},
       1},
      {"times backwards",
       always(httpReply(
           200, "{\"segments\":[{\"start\":2,\"end\":3,\"text\":\"a\"},{\"start\":1,\"end\":2,\"text\":\"b\"}]}")),
       failure_code::kEngineAnswerInvalid,
       {"backwards"},
       1},
      {"an end before its start",
       always(httpReply(200, "{\"segments\":[{\"start\":2,\"end\":1,\"text\":\"a\"}]}")),
       failure_code::kEngineAnswerInvalid,
       {"backwards"},
       1},
      {"times past the piece",
       always(httpReply(200, "{\"segments\":[{\"start\":1,\"end\":900,\"text\":\"a\"}]}")),
       failure_code::kEngineAnswerInvalid,
       {"past the piece"},
       1},
      {"a huge body",
       always(httpReply(200, "{\"segments\":[],\"text\":\"" + std::string(3 << 20, 'a') + "\"}")),
       failure_code::kEngineAnswerInvalid,
       {"more than 1 MiB"},
       1},
  };
}

TEST_F(RemoteEngineTest, EachMisbehaviourEndsAsItShouldInBoundedTimeLeavingNothing) {
  for (const FaultRow& row : faultRows()) {
    SCOPED_TRACE(row.what);
    RemoteRun run;
    {
      FaultServer server(row.answer);
      run = transcribeRemotely({endpoint(server)}, quickTuning(), audio_);
      if (row.requests >= 0) {
        EXPECT_EQ(static_cast<int>(server.requests().size()), row.requests);
      }
      // Nothing left open: the worker closed its side of each connection.
      EXPECT_TRUE(server.waitUntilIdle(10));
    }
    // Generous: three tries of at most 2 s each, and short waits between.
    EXPECT_LT(run.seconds, 30);
    if (std::string(row.code).empty()) {
      ASSERT_NE(run.transcription(), nullptr) << describe(run);
      EXPECT_FALSE(run.transcription()->transcript.segments.empty());
      continue;
    }
    ASSERT_NE(run.failure(), nullptr) << describe(run);
    EXPECT_EQ(run.failure()->code, row.code) << run.failure()->detail;
    EXPECT_EQ(run.failure()->detail.find('\n'), std::string::npos);
    EXPECT_LT(run.failure()->detail.size(), 600U);
    for (const std::string& part : row.detail) {
      EXPECT_NE(run.failure()->detail.find(part), std::string::npos) << run.failure()->detail;
    }
  }
}

TEST_F(RemoteEngineTest, RetryAfterIsWaitedFor) {
  FaultServer server([](const ServedRequest& request) {
    return request.index == 0 ? httpReply(429, "{}", "application/json", "Retry-After: 1\r\n") : good(request);
  });
  const RemoteRun run = transcribeRemotely({endpoint(server)}, quickTuning(), audio_);
  ASSERT_NE(run.transcription(), nullptr) << describe(run);
  // Without it the next try would follow within 0.05 s.
  EXPECT_GE(run.seconds, 0.95);
}

TEST_F(RemoteEngineTest, RefusedConnectionsAreRetriedThenNameTheEndpoint) {
  RemoteEndpoint nowhere;
  nowhere.url = "http://127.0.0.1:" + std::to_string(bramble::testing::unusedPort());
  const RemoteRun run = transcribeRemotely({nowhere}, quickTuning(), audio_);
  ASSERT_NE(run.failure(), nullptr) << describe(run);
  EXPECT_EQ(run.failure()->code, failure_code::kEngineUnavailable);
  EXPECT_NE(run.failure()->detail.find(nowhere.url + "/v1/audio/transcriptions"), std::string::npos)
      << run.failure()->detail;
  EXPECT_NE(run.failure()->detail.find("after 3 tries"), std::string::npos) << run.failure()->detail;
  EXPECT_LT(run.seconds, 30);
}

TEST_F(RemoteEngineTest, AStopAbortsTheRequestsInFlightAtOnce) {
  FaultServer server([](const ServedRequest&) { return ServerReply{"", 0, 60}; });
  RemoteTuning tuning = quickTuning();
  tuning.requestTimeout = 120;
  tuning.pieceSeconds = 2;
  std::atomic<bool> stop = false;
  std::thread asker([&] {
    server.waitForRequests(2, 20);
    stop = true;
  });
  std::optional<std::chrono::steady_clock::time_point> stopSaid;
  const RemoteRun run = transcribeRemotely({endpoint(server, 2)}, tuning, audio_, "en", [&](double, double) {
    if (stop && !stopSaid) stopSaid = std::chrono::steady_clock::now();
    return !stop;
  });
  asker.join();
  ASSERT_TRUE(std::holds_alternative<TranscriptionStopped>(run.outcome)) << describe(run);
  ASSERT_TRUE(stopSaid);
  // Generous: the task's thread hears the stop within 0.1 s of asking.
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - *stopSaid).count(), 5);
  // The server sees its connections closed, well before its 60 s.
  EXPECT_TRUE(server.waitUntilIdle(10));
}

TEST(RemoteAnswer, ReadsSegmentsAndTheLanguage) {
  const auto read = readRemoteAnswer(
      R"({"language":"haitian creole","segments":[{"start":0,"end":1.5,"text":" a"},{"start":1.5,"end":31,"text":"b"}]})",
      2);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->language, "ht");
  ASSERT_EQ(read->segments.size(), 2U);
  EXPECT_EQ(read->segments[1].end, 31);  // within a 30 s window past the piece
  EXPECT_EQ(readRemoteAnswer(R"({"language":"klingon","segments":[]})", 2)->language, "");
  EXPECT_EQ(readRemoteAnswer(R"({"language":"EN","segments":[]})", 2)->language, "en");
  for (const char* bad :
       {R"([1,2])", R"({"segments":{}})", R"({"segments":[{"start":0,"end":1}]})",
        R"({"segments":[{"start":"0","end":1,"text":""}]})", R"({"segments":[{"start":-1,"end":1,"text":""}]})"}) {
    EXPECT_FALSE(readRemoteAnswer(bad, 10)) << bad;
  }
}

TEST(RemoteEngine, ChoosesByLanguageAndListsEachEndpointWithoutItsKey) {
  RemoteEndpoint german;
  german.url = "https://speech.example.net/";
  german.model = "large";
  german.languages = {"de", "auto"};
  german.apiKey = ApiKey("secret-key");
  german.apiKeySource = "api_key_env SPEECH_KEY";
  german.inFlight = 4;
  RemoteEndpoint english;
  english.url = "http://gpu.local:8080";
  english.path = "/inference";
  english.languages = {"en-GB"};
  english.inFlight = 1;
  const auto service = makeRemoteService({german, english}, {});
  const RemoteEngine engine(service, {0, 1}, true);
  const auto de = engine.modelFor("de-AT");
  ASSERT_TRUE(de);
  EXPECT_EQ(de->engine, "Remote");
  EXPECT_EQ(de->name, "speech.example.net, large");
  EXPECT_EQ(de->engineLanguage, "de");
  EXPECT_EQ(de->tag, "de-AT");
  EXPECT_EQ(engine.modelFor("auto")->name, "speech.example.net, large");
  EXPECT_EQ(engine.modelFor("en-US")->name, "gpu.local:8080, whisper-1");
  const auto french = engine.modelFor("fr");
  ASSERT_FALSE(french);
  EXPECT_EQ(french.error().code, failure_code::kUnsupportedLanguage);
  const std::vector<InstalledModel> listed = engine.installedModels();
  ASSERT_EQ(listed.size(), 2U);
  EXPECT_EQ(listed[0], (InstalledModel{"Remote",
                                       "large",
                                       {"de", "auto"},
                                       "https://speech.example.net/v1/audio/transcriptions, 4 requests at once, key "
                                       "from api_key_env SPEECH_KEY, after the local engines"}));
  EXPECT_EQ(listed[1], (InstalledModel{"Remote",
                                       "whisper-1",
                                       {"en-GB"},
                                       "http://gpu.local:8080/inference, 1 request at once, after the local engines"}));
  // Every language of the table, and detection, when none are listed.
  RemoteEndpoint any;
  any.url = "http://a";
  const RemoteEngine everything(makeRemoteService({any}, {}), {0});
  EXPECT_TRUE(everything.modelFor("yue"));
  EXPECT_TRUE(everything.modelFor("auto"));
  EXPECT_FALSE(everything.modelFor("xx"));
}

}  // namespace
}  // namespace bramble::app
