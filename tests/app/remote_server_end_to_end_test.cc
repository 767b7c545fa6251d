// The remote engine against whisper.cpp's own server, built from the same
// source as the worker's Whisper engine, through the real tool and worker:
// the worker is configured with a settings file in a fresh HOME, the server
// runs on 127.0.0.1 with a generated model.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "app/engine/audio_decoder.h"
#include "end_to_end_fixture.h"
#include "support/fault_server.h"
#include "support/process_runner.h"
#include "transcript/segments_file.h"
#include "wav_fixture.h"
#include "whisper_test_support.h"

#if BRAMBLE_WITH_WHISPER

namespace bramble::app {
namespace {

using namespace std::chrono_literals;
using bramble::testing::ChildProcess;
using bramble::testing::readFile;
using bramble::testing::RunResult;
using bramble::testing::writeFile;
using testing::eventually;

bool listening(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

class RemoteServerEndToEnd : public testing::EndToEndTest {
 protected:
  void SetUp() override {
    const std::string server = BRAMBLE_WHISPER_SERVER;
    if (server.empty() || !std::filesystem::exists(server)) GTEST_SKIP() << "whisper-server was not built";
    port_ = bramble::testing::unusedPort();
    // Decoding as the worker's Whisper engine does: greedy (best of 1) at
    // temperature 0 without fallback, one thread; and segments never cut
    // at a length (the server's default cuts them at 60 characters).
    server_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{server, "-m", testing::generatedWhisperModel(kModel), "--host", "127.0.0.1", "--port",
                                 std::to_string(port_), "--inference-path", "/v1/audio/transcriptions", "-t", "1",
                                 "-bo", "1", "-nf", "-ml", "1000000", "-nlp"},
        bramble::testing::RunOptions{});
    ASSERT_TRUE(eventually([this] { return listening(port_) || !server_->running(); }, 120s));
    ASSERT_TRUE(server_->running()) << server_->wait().err;
  }

  void TearDown() override {
    testing::EndToEndTest::TearDown();
    server_.reset();  // killed and reaped
  }

  bramble::testing::RunOptions options() const {
    bramble::testing::RunOptions o = testing::EndToEndTest::options();
    o.unset.emplace_back("XDG_CONFIG_HOME");
    return o;
  }

  /// The settings file: the server for every language, or after the local
  /// engines (`remoteLast`), and the same model for the local engine.
  void configure(bool remoteLast) {
    writeFile(home.path() + "/.config/bramble/worker.toml",
              std::string("whisper_threads = 1\n") + "whisper_model = \"" + testing::generatedWhisperModel(kModel) +
                  "\"\n" + "remote_piece_seconds = 30\n" + (remoteLast ? "remote_order = \"last\"\n" : "") +
                  "\n[[remote]]\nurl = \"http://127.0.0.1:" + std::to_string(port_) + "\"\nmodel = \"" + kModel +
                  "\"\nin_flight = 2\n");
  }

  RunResult tool(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), privateTool());
    return bramble::testing::run(arguments, options());
  }

  std::string enqueue(const std::string& audio, const std::string& language, const std::string& format = "md") {
    const RunResult enqueued =
        tool({"--enqueue-transcription", "--audio", audio, "--language", language, "--format", format});
    EXPECT_EQ(enqueued.status, 0) << enqueued.err;
    return enqueued.out.size() >= 44 ? enqueued.out.substr(8, 36) : "";
  }

  std::optional<Transcript> waitAndRead(const std::string& id) {
    const RunResult waited = tool({"--wait-task", id, "--timeout", "300"});
    EXPECT_EQ(waited.status, 0) << waited.out << waited.err << workerLog();
    auto kept = decodeSegmentsFile(readFile(container() + "/CLITranscriptions/" + id + ".segments.json"));
    if (!kept) return std::nullopt;
    return *kept;
  }

  static constexpr const char* kModel = "generated-tiny.bin";
  int port_ = 0;
  std::unique_ptr<ChildProcess> server_;
};

std::string wholeText(const Transcript& kept) {
  std::string text;
  for (const Segment& segment : kept.segments) text += (text.empty() ? "" : " ") + segment.text;
  return text;
}

TEST_F(RemoteServerEndToEnd, TranscribesExportsDetectsAndCancels) {
  configure(false);
  const RunResult listed = tool({"--list-models"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find("Remote\tgenerated-tiny.bin\t"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("http://127.0.0.1:" + std::to_string(port_) + "/v1/audio/transcriptions"),
            std::string::npos)
      << listed.out;

  // A recording of several pieces, in English.
  const std::string id = enqueue(testing::librivoxClip("0880"), "en-US");
  const auto kept = waitAndRead(id);
  ASSERT_TRUE(kept) << workerLog();
  EXPECT_EQ(kept->engine, "Remote");
  EXPECT_EQ(kept->model, "127.0.0.1:" + std::to_string(port_) + ", generated-tiny.bin");
  const auto record = status(id);
  ASSERT_TRUE(record && record->transcriptPath);
  EXPECT_NE(readFile(*record->transcriptPath)
                .find("Remote (127.0.0.1:" + std::to_string(port_) + ", generated-tiny.bin)"),
            std::string::npos)
      << readFile(*record->transcriptPath);
  const RunResult subtitles = tool({"--export-task", id, "--as", "srt"});
  EXPECT_EQ(subtitles.status, 0) << subtitles.err;
  if (!kept->segments.empty()) {
    EXPECT_TRUE(subtitles.out.starts_with("1\n00:00:")) << subtitles.out;
  }

  // Language detection: the server's answer names what it heard.
  const std::string detected = enqueue(testing::librivoxClip("0890"), "auto", "txt");
  ASSERT_TRUE(waitAndRead(detected)) << workerLog();
  EXPECT_NE(workerLog().find("language heard: "), std::string::npos) << workerLog();

  // A cancel while the pieces are out: the task ends cancelled, no output.
  const std::string joined = home.file("long.wav");
  {
    std::vector<std::int16_t> samples;
    for (int round = 0; round < 3; ++round) {
      for (const char* clip : {"0870", "0880", "0890", "0920", "0930"}) {
        auto decoded = decodeAudioFile(testing::librivoxClip(clip), 16000);
        ASSERT_TRUE(decoded);
        samples.insert(samples.end(), decoded->samples.begin(), decoded->samples.end());
      }
    }
    writeFile(joined, testing::wavOf(samples));
  }
  const std::string cancelled = enqueue(joined, "en");
  ASSERT_TRUE(eventually(
      [&] {
        const auto now = status(cancelled);
        return now && now->status == CLIAsyncTaskStatus::running;
      },
      120s));
  const RunResult cancel = tool({"--cancel-task", cancelled});
  EXPECT_EQ(cancel.status, 0) << cancel.err;
  EXPECT_TRUE(eventually([&] { return workerLog().find("task " + cancelled + ": stopped") != std::string::npos; }, 60s))
      << workerLog();
  EXPECT_FALSE(std::filesystem::exists(container() + "/CLITranscriptions/" + cancelled + ".segments.json"));
}

TEST_F(RemoteServerEndToEnd, TheServerAndTheLocalEngineHearTheSameWords) {
  // The same model, recording and decoding: once through the server, once
  // (the settings changed before the next task) through the local engine.
  configure(false);
  const auto remote = waitAndRead(enqueue(testing::librivoxClip("0920"), "en"));
  ASSERT_TRUE(remote) << workerLog();
  ASSERT_EQ(remote->engine, "Remote");
  configure(true);
  const auto local = waitAndRead(enqueue(testing::librivoxClip("0920"), "en"));
  ASSERT_TRUE(local) << workerLog();
  ASSERT_EQ(local->engine, "Whisper");
  // Pieces of at most 30 s are exactly the local engine's windows, and the
  // server reads the WAV's 16-bit samples as the engine scales them: the
  // same segments, text and times (hundredths of a second either way).
  EXPECT_EQ(wholeText(*remote), wholeText(*local));
  ASSERT_EQ(remote->segments.size(), local->segments.size());
  for (std::size_t i = 0; i < remote->segments.size(); ++i) {
    EXPECT_NEAR(remote->segments[i].start, local->segments[i].start, 0.011);
    EXPECT_NEAR(remote->segments[i].end, local->segments[i].end, 0.011);
  }
}

}  // namespace
}  // namespace bramble::app

#endif
