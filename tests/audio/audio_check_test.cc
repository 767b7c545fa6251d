// The audio check against real files: audio of every common format, made at
// test time with sox and ffmpeg, must open; everything else, above all files
// that would make the decoder library read other files, must not.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio/audio_check.h"
#include "audio/audio_probe.h"
#include "platform/temporary_directory.h"

extern char** environ;

namespace bramble {
namespace {

using testing::TemporaryDirectory;
using testing::writeTestFile;

enum class Outcome { ran, toolMissing, failed };

/// Runs `command` (searched in PATH) with its output on the null device.
Outcome runTool(const std::vector<std::string>& command) {
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return Outcome::failed;
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> arguments = command;
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t child = 0;
  const int error = ::posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error == ENOENT) return Outcome::toolMissing;
  if (error != 0) return Outcome::failed;
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {}
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? Outcome::ran : Outcome::failed;
}

void appendLittleEndian(std::string& bytes, std::uint32_t value, int width) {
  for (int index = 0; index < width; ++index) bytes += static_cast<char>((value >> (8 * index)) & 0xFF);
}

/// A 16-bit mono PCM WAV file of silence, written without any tool.
std::string pcmWav(std::uint32_t sampleRate, std::uint32_t seconds) {
  const std::uint32_t dataSize = sampleRate * seconds * 2;
  std::string bytes = "RIFF";
  appendLittleEndian(bytes, 36 + dataSize, 4);
  bytes += "WAVEfmt ";
  appendLittleEndian(bytes, 16, 4);
  appendLittleEndian(bytes, 1, 2);  // PCM
  appendLittleEndian(bytes, 1, 2);  // channels
  appendLittleEndian(bytes, sampleRate, 4);
  appendLittleEndian(bytes, sampleRate * 2, 4);
  appendLittleEndian(bytes, 2, 2);
  appendLittleEndian(bytes, 16, 2);
  bytes += "data";
  appendLittleEndian(bytes, dataSize, 4);
  bytes.append(dataSize, '\0');
  return bytes;
}

/// MPEG-1 Layer III frames of silence (128 kbit/s, 44.1 kHz): a frame
/// header and 413 zero bytes each, written without any tool.
std::string silentMp3(int frames) {
  std::string frame = "\xFF\xFB\x90\x64";
  frame.append(413, '\0');
  std::string bytes;
  for (int index = 0; index < frames; ++index) bytes += frame;
  return bytes;
}

std::string randomBytes(std::size_t size) {
  std::mt19937 generator(20240521);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(generator() & 0xFF);
  return bytes;
}

// --- Audio that must open -------------------------------------------------

struct AudioCase {
  const char* name;
  const char* file;                  // what the generator writes
  const char* renameTo;              // the name the probe sees, when it differs
  std::vector<std::string> command;  // "{}" stands for the output path
};

void PrintTo(const AudioCase& value, std::ostream* out) { *out << value.name; }

const std::vector<std::string> kSox = {"sox", "-n", "-r", "16000", "-c", "1", "{}", "synth", "1", "sine", "440"};

std::vector<std::string> ffmpegCommand(std::vector<std::string> codec) {
  std::vector<std::string> command = {"ffmpeg", "-nostdin", "-y", "-f", "lavfi", "-i", "sine=frequency=440:duration=1"};
  command.insert(command.end(), codec.begin(), codec.end());
  command.push_back("{}");
  return command;
}

class AudioFormatTest : public ::testing::TestWithParam<AudioCase> {
 protected:
  /// The generated file's path, or none after a skip.
  std::optional<std::string> generate() {
    const AudioCase& audio = GetParam();
    const std::string output = directory_.file(audio.file);
    std::vector<std::string> command = audio.command;
    for (std::string& argument : command) {
      if (argument == "{}") argument = output;
    }
    const Outcome outcome = runTool(command);
    if (outcome == Outcome::toolMissing) return std::nullopt;
    if (outcome == Outcome::failed) {
      ADD_FAILURE() << command[0] << " could not make " << audio.file;
      return std::nullopt;
    }
    if (audio.renameTo == nullptr) return output;
    const std::string renamed = directory_.file(audio.renameTo);
    std::filesystem::rename(output, renamed);
    return renamed;
  }

  TemporaryDirectory directory_;
};

TEST_P(AudioFormatTest, Opens) {
  const auto path = generate();
  if (!path) GTEST_SKIP() << GetParam().command[0] << " is not installed";
  EXPECT_TRUE(audioFileOpensForReading(*path));
  // The decoder library alone settles every format the tag library misses,
  // so it must take all of them on its own as well.
  EXPECT_TRUE(audio_probe::decoderOpensAudio(*path));
}

INSTANTIATE_TEST_SUITE_P(
    Formats, AudioFormatTest,
    ::testing::Values(AudioCase{"Wav", "tone.wav", nullptr, kSox}, AudioCase{"Aiff", "tone.aiff", nullptr, kSox},
                      AudioCase{"Flac", "tone.flac", nullptr, kSox},
                      AudioCase{"Mp3", "tone.mp3", nullptr, ffmpegCommand({"-c:a", "libmp3lame"})},
                      AudioCase{"M4aAac", "tone.m4a", nullptr, ffmpegCommand({"-c:a", "aac"})},
                      AudioCase{"M4aAlac", "tone.m4a", nullptr, ffmpegCommand({"-c:a", "alac"})},
                      AudioCase{"AdtsAac", "tone.aac", nullptr, ffmpegCommand({"-c:a", "aac"})},
                      AudioCase{"Caf", "tone.caf", nullptr, ffmpegCommand({"-c:a", "pcm_s16be"})},
                      AudioCase{"CafAlac", "tone.caf", nullptr, ffmpegCommand({"-c:a", "alac"})},
                      AudioCase{"OggVorbis", "tone.ogg", nullptr, ffmpegCommand({"-c:a", "libvorbis"})},
                      AudioCase{"Opus", "tone.opus", nullptr, ffmpegCommand({"-c:a", "libopus"})},
                      AudioCase{"WebM", "tone.webm", nullptr, ffmpegCommand({"-c:a", "libopus"})},
                      // The content counts, not the name: the tag library reads ".wav" as
                      // RIFF and refuses, the decoder library finds MP3 frames.
                      AudioCase{"Mp3NamedWav", "tone.mp3", "tone.wav", ffmpegCommand({"-c:a", "libmp3lame"})},
                      // Capitals in the extension change nothing.
                      AudioCase{"UpperCaseExtension", "tone.wav", "TONE.WAV", kSox}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AudioFile, HandWrittenAudioOpens) {
  TemporaryDirectory directory;
  writeTestFile(directory.file("silence.wav"), pcmWav(8000, 1));
  writeTestFile(directory.file("silence.mp3"), silentMp3(40));
  for (const char* name : {"silence.wav", "silence.mp3"}) {
    EXPECT_TRUE(audioFileOpensForReading(directory.file(name))) << name;
    EXPECT_TRUE(audio_probe::decoderOpensAudio(directory.file(name))) << name;
  }
}

// --- Files that must not open ----------------------------------------------

struct RefusedCase {
  const char* name;
  const char* file;
  /// Makes the file (or directory) at the path; the directory also holds
  /// real audio, "real.wav" and "real.mp3", that playlists can point at.
  void (*make)(const std::string& path);
  /// Regular files are also put to the decoder stage on its own.
  bool regularFile = true;
};

void PrintTo(const RefusedCase& value, std::ostream* out) { *out << value.name; }

void writeText(const std::string& path) { writeTestFile(path, "This is not audio.\n"); }
void writeEmpty(const std::string& path) { writeTestFile(path, ""); }
void writeGarbage(const std::string& path) { writeTestFile(path, randomBytes(64 * 1024)); }
void writeTruncatedWav(const std::string& path) {
  // Cut inside the format chunk: no sample rate, no data.
  writeTestFile(path, pcmWav(8000, 1).substr(0, 30));
}
void makeDirectory(const std::string& path) { std::filesystem::create_directory(path); }
void makeFifo(const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }
void writeHlsPlaylist(const std::string& path) {
  writeTestFile(path,
                "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n"
                "#EXTINF:1.0,\nreal.mp3\n#EXT-X-ENDLIST\n");
}
void writeConcatScript(const std::string& path) { writeTestFile(path, "ffconcat version 1.0\nfile 'real.wav'\n"); }

class RefusedFileTest : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedFileTest, DoesNotOpen) {
  TemporaryDirectory directory;
  writeTestFile(directory.file("real.wav"), pcmWav(8000, 1));
  writeTestFile(directory.file("real.mp3"), silentMp3(40));
  const std::string path = directory.file(GetParam().file);
  GetParam().make(path);
  ASSERT_TRUE(std::filesystem::exists(path));

  EXPECT_FALSE(audioFileOpensForReading(path));
  if (GetParam().regularFile) {
    EXPECT_FALSE(audio_probe::decoderOpensAudio(path));
  }
}

INSTANTIATE_TEST_SUITE_P(NotAudio, RefusedFileTest,
                         ::testing::Values(RefusedCase{"Text", "notes.txt", writeText},
                                           RefusedCase{"TextNamedWav", "notes.wav", writeText},
                                           RefusedCase{"Empty", "empty.wav", writeEmpty},
                                           RefusedCase{"TruncatedWav", "cut.wav", writeTruncatedWav},
                                           // Random bytes under an audio name: a decoder picked by the name
                                           // alone would take them.
                                           RefusedCase{"GarbageWav", "noise.wav", writeGarbage},
                                           RefusedCase{"GarbageMp3", "noise.mp3", writeGarbage},
                                           RefusedCase{"GarbageFlac", "noise.flac", writeGarbage},
                                           RefusedCase{"GarbageM4a", "noise.m4a", writeGarbage},
                                           RefusedCase{"GarbageOgg", "noise.ogg", writeGarbage},
                                           RefusedCase{"Directory", "folder.wav", makeDirectory, false},
                                           RefusedCase{"Fifo", "pipe.wav", makeFifo, false},
                                           // Files that make the decoder library open other files: refused
                                           // even though what they point at is audio, under any name.
                                           RefusedCase{"HlsPlaylist", "list.m3u8", writeHlsPlaylist},
                                           RefusedCase{"HlsPlaylistNamedWav", "list.wav", writeHlsPlaylist},
                                           RefusedCase{"ConcatScript", "list.ffconcat", writeConcatScript},
                                           RefusedCase{"ConcatScriptNamedWav", "list2.wav", writeConcatScript}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AudioFile, MissingFileDoesNotOpen) {
  TemporaryDirectory directory;
  EXPECT_FALSE(audioFileOpensForReading(directory.file("absent.wav")));
}

TEST(AudioFile, APathHoldingANulDoesNotOpenThePartBeforeIt) {
  TemporaryDirectory directory;
  writeTestFile(directory.file("real.wav"), pcmWav(8000, 1));
  EXPECT_FALSE(audioFileOpensForReading(directory.file("real.wav") + std::string("\0.txt", 5)));
}

// --- Silence ------------------------------------------------------------

/// Points descriptor 2 at a file while it lives.
class StandardErrorCapture {
 public:
  explicit StandardErrorCapture(const std::string& path) {
    ::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(file, 0);
    EXPECT_GE(::dup2(file, STDERR_FILENO), 0);
    ::close(file);
  }
  StandardErrorCapture(const StandardErrorCapture&) = delete;
  StandardErrorCapture& operator=(const StandardErrorCapture&) = delete;
  ~StandardErrorCapture() {
    ::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }

 private:
  int saved_ = -1;
};

TEST(AudioFile, ProbingWritesNothingToStandardError) {
  TemporaryDirectory directory;
  const std::vector<std::pair<std::string, void (*)(const std::string&)>> inputs = {
      {"real.wav", [](const std::string& path) { writeTestFile(path, pcmWav(8000, 1)); }},
      {"real.mp3", [](const std::string& path) { writeTestFile(path, silentMp3(40)); }},
      {"list.m3u8", writeHlsPlaylist},  // "not on the whitelist"
      {"list.wav", writeHlsPlaylist},
      {"list.ffconcat", writeConcatScript},
      {"noise.mp3", writeGarbage},
      {"noise.wav", writeGarbage},
      {"cut.wav", writeTruncatedWav},
      {"notes.txt", writeText},
  };
  std::vector<std::string> paths;
  for (const auto& [name, make] : inputs) {
    paths.push_back(directory.file(name));
    make(paths.back());
  }
  // Real and damaged audio of the formats that reach the decoder library,
  // where the libraries have most to say.
  for (const auto& [name, codec] : {std::pair{"tone.caf", "pcm_s16be"}, {"tone.webm", "libopus"}}) {
    std::vector<std::string> command = ffmpegCommand({"-c:a", codec});
    command.back() = directory.file(name);
    if (runTool(command) != Outcome::ran) continue;
    paths.push_back(directory.file(name));
    const auto bytes = std::filesystem::file_size(paths.back());
    const std::string cut = directory.file(std::string("cut-") + name);
    std::filesystem::copy_file(paths.back(), cut);
    std::filesystem::resize_file(cut, bytes / 8);
    paths.push_back(cut);
  }

  const std::string captured = directory.file("stderr.txt");
  {
    const StandardErrorCapture capture(captured);
    for (const std::string& path : paths) {
      audioFileOpensForReading(path);
      audio_probe::decoderOpensAudio(path);
    }
  }
  EXPECT_EQ(std::filesystem::file_size(captured), 0u);
}

}  // namespace
}  // namespace bramble
