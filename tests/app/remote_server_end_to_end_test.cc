// The remote engine against whisper.cpp's own server, built from the same
// source as the worker's Whisper engine, through the real tool and worker:
// the worker is configured with a settings file in a fresh HOME, the server
// runs on 127.0.0.1 with a generated model, a fresh one for each test.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/engine/audio_decoder.h"
#include "end_to_end_fixture.h"
#include "support/fault_server.h"
#include "support/process_runner.h"
#include "transcript/segments_file.h"
#include "wav_fixture.h"
#include "whisper_test_support.h"

#if BRAMBLE_WITH_WHISPER

extern char** environ;

namespace bramble::app {
namespace {

using namespace std::chrono_literals;
using bramble::testing::readFile;
using bramble::testing::RunResult;
using bramble::testing::TemporaryDirectory;
using bramble::testing::writeFile;
using testing::eventually;

bool listening(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

/// whisper.cpp's server on 127.0.0.1, its output in a file of its own
/// directory (a pipe nobody reads would fill and stop it). Stopped and
/// reaped, by its process id, when this goes.
class SpeechServer {
 public:
  /// The command line that decodes as the worker's Whisper engine does, which
  /// is the reference program's defaults: a beam search of 5, best of 5,
  /// temperature fallback in steps of 0.2 (the server's default, like the
  /// entropy, log-probability and no-speech thresholds), flash attention off
  /// (the server's default is on), one thread as the tests' worker; segments
  /// never cut at a length (the server cuts them at 60 characters unless
  /// given one); no language probabilities (they cost another pass of the
  /// encoder); and a request without a language detected ("auto"), as the
  /// worker sends none for an "auto" task.
  SpeechServer(const std::string& program, const std::string& model, const std::string& directory)
      : directory_(directory) {
    for (int attempt = 0; attempt < 3 && pid_ < 0; ++attempt) {
      port_ = bramble::testing::unusedPort();
      std::vector<std::string> arguments = {
          program, "-m", model, "--host", "127.0.0.1", "--port", std::to_string(port_)};
      arguments.insert(arguments.end(), {"--inference-path", "/v1/audio/transcriptions", "-t", "1"});
      arguments.insert(arguments.end(), {"-bs", "5", "-bo", "5", "-nfa", "-ml", "1000000", "-nlp", "-l", "auto"});
      start(arguments);
      // Loading the model takes a moment; a port taken meanwhile by another
      // program ends the server at once, and another port is tried.
      eventually([this] { return listening(port_) || !running(); }, 120s);
      if (!running()) pid_ = -1;
    }
  }

  SpeechServer(const SpeechServer&) = delete;
  SpeechServer& operator=(const SpeechServer&) = delete;

  ~SpeechServer() {
    // One that ended on its own was reaped already: its id may be another's.
    if (pid_ < 0 || !running()) return;
    ::kill(pid_, SIGTERM);
    if (!eventually([this] { return !running(); }, 10s)) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  bool started() { return pid_ > 0 && running() && listening(port_); }
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string log() const { return readFile(directory_ + "/server.log"); }

  /// How many transcriptions it began (its line on standard error, which is
  /// written at once; standard output, to a file, is written in blocks).
  int requests() const {
    const std::string text = log();
    const std::string line = ": processing '";
    int count = 0;
    for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) {
      ++count;
    }
    return count;
  }

 private:
  void start(const std::vector<std::string>& arguments) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    const std::string output = directory_ + "/server.log";
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addchdir_np(&actions, directory_.c_str());
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) pid_ = pid;
    posix_spawn_file_actions_destroy(&actions);
    exited_ = false;
  }

  bool running() {
    if (pid_ < 0 || exited_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) exited_ = true;
    return !exited_;
  }

  std::string directory_;
  int port_ = 0;
  pid_t pid_ = -1;
  bool exited_ = false;
};

class RemoteServerEndToEnd : public testing::EndToEndTest {
 protected:
  void TearDown() override {
    testing::EndToEndTest::TearDown();
    server_.reset();
  }

  /// A fresh server with the generated model `model`: its decoding state
  /// has decoded nothing yet (see TheServerAndTheLocalEngineHearTheSameWords).
  void startServer(const std::string& model) {
    // Built with the worker, always, where the worker has the Whisper
    // engine: missing, it is a fault of the build, not a test to skip.
    const std::string program = BRAMBLE_WHISPER_SERVER;
    ASSERT_FALSE(program.empty()) << "the build knows no whisper-server (scripts/build-whisper builds it)";
    ASSERT_TRUE(std::filesystem::exists(program)) << program << " is missing (scripts/build-whisper builds it)";
    model_ = model;
    server_ = std::make_unique<SpeechServer>(program, testing::generatedWhisperModel(model), serverDirectory_.path());
    ASSERT_TRUE(server_->started()) << server_->log();
  }

  bramble::testing::RunOptions options() const {
    bramble::testing::RunOptions o = testing::EndToEndTest::options();
    // The settings file where a user has it: ~/.config/bramble/worker.toml.
    o.set.erase("XDG_CONFIG_HOME");
    o.unset.emplace_back("XDG_CONFIG_HOME");
    return o;
  }

  /// The settings file: the server for every language, first or after the
  /// local engines (`remoteLast`), and the server's model for the local
  /// Whisper engine; pieces as long as the Whisper engine's windows.
  void configure(bool remoteLast, int inFlight) {
    writeFile(home.path() + "/.config/bramble/worker.toml",
              "whisper_threads = 1\nwhisper_model = \"" + testing::generatedWhisperModel(model_) +
                  "\"\nremote_piece_seconds = 30\n" + (remoteLast ? "remote_order = \"last\"\n" : "") +
                  "\n[[remote]]\nurl = \"" + server_->url() + "\"\nmodel = \"" + model_ +
                  "\"\nin_flight = " + std::to_string(inFlight) + "\n");
  }

  RunResult tool(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), privateTool());
    return bramble::testing::run(arguments, options());
  }

  std::string enqueue(const std::string& audio, const std::string& language, const std::string& format = "md") {
    const RunResult enqueued =
        tool({"--enqueue-transcription", "--audio", audio, "--language", language, "--format", format});
    EXPECT_EQ(enqueued.status, 0) << enqueued.err;
    EXPECT_TRUE(enqueued.out.starts_with("TASK_ID=")) << enqueued.out;
    return enqueued.out.size() >= 44 ? enqueued.out.substr(8, 36) : "";
  }

  /// Waits for the task to succeed (generously: a generated model's nonsense
  /// is decoded again at every temperature) and reads what it kept.
  std::optional<Transcript> waitAndRead(const std::string& id) {
    const RunResult waited = tool({"--wait-task", id, "--timeout", "280"});
    EXPECT_EQ(waited.status, 0) << waited.out << waited.err << workerLog() << server_->log();
    if (waited.status != 0) return std::nullopt;
    auto kept = decodeSegmentsFile(readFile(container() + "/CLITranscriptions/" + id + ".segments.json"));
    if (!kept) return std::nullopt;
    return *kept;
  }

  std::string recording(const std::vector<const char*>& clips, int rounds) {
    std::vector<std::int16_t> samples;
    for (int round = 0; round < rounds; ++round) {
      for (const char* clip : clips) {
        auto decoded = decodeAudioFile(testing::librivoxClip(clip), 16000);
        EXPECT_TRUE(decoded) << clip;
        if (decoded) samples.insert(samples.end(), decoded->samples.begin(), decoded->samples.end());
      }
    }
    const std::string path = home.file("recording-" + std::to_string(++recordings_) + ".wav");
    writeFile(path, testing::wavOf(samples));
    return path;
  }

  std::string model_;
  std::unique_ptr<SpeechServer> server_;

 private:
  TemporaryDirectory serverDirectory_;
  int recordings_ = 0;
};

std::string wholeText(const Transcript& kept) {
  std::string text;
  for (const Segment& segment : kept.segments) text += segment.text;
  return text;
}

TEST_F(RemoteServerEndToEnd, TranscribesExportsDetectsAndCancels) {
  startServer("generated-tiny.bin");
  configure(false, 2);
  const std::string host = "127.0.0.1:" + std::to_string(server_->port());

  // The list names the server, its address and languages, as a line of its own.
  const RunResult listed = tool({"--list-models"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find("Remote\tgenerated-tiny.bin\t"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find(server_->url() + "/v1/audio/transcriptions"), std::string::npos) << listed.out;

  // A recording in English: the server's words are the transcript, the
  // engine is named in the record's document, and the exports carry them.
  const std::string id = enqueue(testing::librivoxClip("0880"), "en-US");
  const auto kept = waitAndRead(id);
  ASSERT_TRUE(kept) << workerLog();
  EXPECT_EQ(kept->engine, "Remote");
  EXPECT_EQ(kept->model, host + ", generated-tiny.bin");
  EXPECT_EQ(kept->language, "en-US");
  EXPECT_EQ(kept->detectedLanguage, "");
  // A generated model hears nonsense, but it hears something.
  ASSERT_FALSE(kept->segments.empty()) << server_->log();
  EXPECT_FALSE(wholeText(*kept).empty());
  for (const Segment& segment : kept->segments) {
    EXPECT_LE(segment.start, segment.end);
    EXPECT_LE(segment.end, kept->duration + 0.001);
  }
  const auto record = status(id);
  ASSERT_TRUE(record && record->transcriptPath);
  EXPECT_NE(readFile(*record->transcriptPath).find("Remote (" + host + ", generated-tiny.bin)"), std::string::npos)
      << readFile(*record->transcriptPath);
  const RunResult subtitles = tool({"--export-task", id, "--as", "srt"});
  EXPECT_EQ(subtitles.status, 0) << subtitles.err;
  EXPECT_TRUE(subtitles.out.starts_with("1\n00:00:")) << subtitles.out;
  const RunResult exported = tool({"--export-task", id, "--as", "json"});
  ASSERT_EQ(exported.status, 0) << exported.err;
  const auto json = nlohmann::json::parse(exported.out, nullptr, false);
  ASSERT_FALSE(json.is_discarded()) << exported.out;
  EXPECT_NE(json.dump().find(nlohmann::json(kept->segments.front().text).dump()), std::string::npos) << exported.out;

  // "auto": the worker sends no language; the server's answer names what it
  // heard, which the transcript and the JSON export keep as its code.
  const std::string detected = enqueue(testing::librivoxClip("0890"), "auto", "txt");
  const auto heard = waitAndRead(detected);
  ASSERT_TRUE(heard) << workerLog();
  EXPECT_EQ(heard->engine, "Remote");
  EXPECT_FALSE(heard->detectedLanguage.empty()) << server_->log();
  EXPECT_NE(workerLog().find("language heard: " + heard->detectedLanguage), std::string::npos) << workerLog();
  const RunResult detectedExport = tool({"--export-task", detected, "--as", "json"});
  EXPECT_NE(detectedExport.out.find("\"detectedLanguage\":\"" + heard->detectedLanguage + "\""), std::string::npos)
      << detectedExport.out;

  // A cancel while pieces are out (three of 30 s, two at once): the task
  // ends cancelled, the worker stops it, nothing of it is kept.
  const int before = server_->requests();
  const std::string cancelled = enqueue(recording({"0870", "0880", "0890", "0920", "0930"}, 3), "en");
  ASSERT_TRUE(eventually([&] { return server_->requests() > before; }, 120s)) << workerLog() << server_->log();
  const RunResult cancel = tool({"--cancel-task", cancelled});
  EXPECT_EQ(cancel.status, 0) << cancel.err;
  EXPECT_TRUE(eventually([&] { return workerLog().find("task " + cancelled + ": stopped") != std::string::npos; }, 60s))
      << workerLog();
  const auto after = status(cancelled);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, CLIAsyncTaskStatus::cancelled);
  EXPECT_FALSE(std::filesystem::exists(container() + "/CLITranscriptions/" + cancelled + ".segments.json"));
  // The requests in flight were aborted: the server's decoding, which asks
  // whether its client is still there, saw the connection closed. It
  // serves on.
  EXPECT_TRUE(eventually([&] { return server_->log().find("client disconnected") != std::string::npos; }, 60s))
      << server_->log();
  EXPECT_TRUE(listening(server_->port()));
}

struct SameWordsCase {
  const char* name;
  const char* model;
  std::vector<const char*> clips;
  int rounds;
  const char* language;
};

std::ostream& operator<<(std::ostream& out, const SameWordsCase& c) { return out << c.name; }

class TheSameWords : public RemoteServerEndToEnd, public ::testing::WithParamInterface<SameWordsCase> {};

// The same model and recording, once through the server and once through
// the local Whisper engine (the settings changed before the second task):
// the same segments, text and times to the millisecond. What makes them
// the same:
// - the pieces are the local engine's windows (both at most 30 s, cut by
//   the same code at the same pauses), sent as 16-bit WAV, which the server
//   scales to floats as the engine does (by 2^-15);
// - the server decodes with the engine's parameters (its command line,
//   above; the worker's form adds temperature 0 and the language);
// - the decoder's random generator: a generated model's nonsense is decoded
//   again at higher temperatures, which sample; the library seeds the first
//   decoder's generator only when it makes a decoding state. The engine
//   makes a fresh state for each recording and keeps it across the
//   recording's windows; the server keeps one state for its whole life. So
//   the server is fresh for each test, this recording is the first it
//   hears, and its pieces come to it in order, one at a time
//   (in_flight = 1): it then draws what the engine draws. After any other
//   request (another task, a retry) it would draw on from where that one
//   left the generator and might hear other words, which is why the
//   worker's log is checked for a retry too.
// - "auto": the engine decides the language on the first window and hears
//   the rest in it, the server detects it on every piece (the worker sends
//   no language); they agree on a recording of one piece, which is what is
//   compared.
TEST_P(TheSameWords, ThroughTheServerAndTheLocalEngine) {
  const SameWordsCase& c = GetParam();
  startServer(c.model);
  const std::string audio = recording(c.clips, c.rounds);

  configure(false, 1);
  const auto remote = waitAndRead(enqueue(audio, c.language));
  ASSERT_TRUE(remote) << workerLog();
  ASSERT_EQ(remote->engine, "Remote");
  EXPECT_EQ(workerLog().find("remote: "), std::string::npos)
      << "a piece was sent again, so the server's generator ran on:\n"
      << workerLog();

  configure(true, 1);
  const auto local = waitAndRead(enqueue(audio, c.language));
  ASSERT_TRUE(local) << workerLog();
  ASSERT_EQ(local->engine, "Whisper");

  ASSERT_FALSE(remote->segments.empty());
  EXPECT_EQ(wholeText(*remote), wholeText(*local));
  EXPECT_EQ(remote->detectedLanguage, local->detectedLanguage);
  ASSERT_EQ(remote->segments.size(), local->segments.size());
  for (std::size_t i = 0; i < remote->segments.size(); ++i) {
    EXPECT_EQ(remote->segments[i].text, local->segments[i].text) << "segment " << i;
    EXPECT_EQ(std::llround(remote->segments[i].start * 1000), std::llround(local->segments[i].start * 1000))
        << "segment " << i;
    EXPECT_EQ(std::llround(remote->segments[i].end * 1000), std::llround(local->segments[i].end * 1000))
        << "segment " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Recordings, TheSameWords,
    ::testing::Values(SameWordsCase{"OnePiece", "generated-tiny.bin", {"0920"}, 1, "en"},
                      SameWordsCase{"OnePieceAuto", "generated-tiny.bin", {"0890"}, 1, "auto"},
                      SameWordsCase{
                          "ThreePieces", "generated-mini.en.bin", {"0870", "0880", "0890", "0920", "0930"}, 3, "en"}),
    [](const ::testing::TestParamInfo<SameWordsCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace bramble::app

#endif
