// The tool's audio check and the worker's decoder agree on every file: what
// the check accepts at enqueue, the worker opens and decodes; what it
// refuses, the worker could not have transcribed. Real files are made with
// the encoder on PATH; crafted ones by patching a real one.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/engine/audio_decoder.h"
#include "app_test_support.h"
#include "audio/audio_check.h"
#include "support/process_runner.h"
#include "wav_fixture.h"

namespace bramble::app {
namespace {

struct Sample {
  const char* name;
  /// Encoder arguments after the input (codec, container options); empty
  /// for a crafted file.
  std::vector<std::string> encode;
  bool accepted;
};

class AudioAgreementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ffmpeg = testing::findOnPath("ffmpeg");
    if (!ffmpeg) GTEST_SKIP() << "no ffmpeg on PATH";
  }

  /// Two seconds of a tone, encoded into `name` with `arguments`.
  std::string encode(const std::string& name, const std::vector<std::string>& arguments) const {
    const std::string path = directory.file(name);
    std::vector<std::string> argv{*ffmpeg, "-v",    "error", "-y",
                                  "-f",    "lavfi", "-i",    "sine=frequency=440:duration=2:sample_rate=44100"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    argv.push_back(path);
    const auto result = bramble::testing::run(argv);
    EXPECT_EQ(result.status, 0) << name << ": " << result.err;
    return path;
  }

  /// A copy of `from` with the 16 bits or 32 bits at `offset` replaced.
  std::string patched(const std::string& from, const std::string& name, std::size_t offset, std::uint32_t value,
                      int bytes) const {
    std::string content = bramble::testing::readFile(from);
    for (int i = 0; i < bytes; ++i) content[offset + static_cast<std::size_t>(i)] = static_cast<char>(value >> (8 * i));
    const std::string path = directory.file(name);
    bramble::testing::writeFile(path, content);
    return path;
  }

  /// Grows the file by `bytes` of zeros without writing them.
  static void pad(const std::string& path, std::uint64_t bytes) {
    std::filesystem::resize_file(path, std::filesystem::file_size(path) + bytes);
  }

  void expectAgreement(const std::string& path, bool accepted) {
    SCOPED_TRACE(path);
    const bool checked = audioFileOpensForReading(path);
    EXPECT_EQ(checked, accepted) << "the tool's check";
    const auto decoded = decodeAudioFile(path);
    EXPECT_EQ(decoded.has_value(), checked)
        << "the worker must decode exactly what the check accepts" << (decoded ? "" : ": " + decoded.error().detail);
  }

  std::optional<std::string> ffmpeg;
  bramble::testing::TemporaryDirectory directory;
};

TEST_F(AudioAgreementTest, EveryAcceptedFormatDecodesAndEveryOtherIsRefused) {
  const Sample samples[] = {
      {"clip.wav", {}, true},
      {"clip.mp3", {}, true},
      {"clip.m4a", {"-c:a", "aac"}, true},
      {"alac.m4a", {"-c:a", "alac"}, true},
      {"clip.flac", {}, true},
      {"clip.ogg", {"-c:a", "libvorbis"}, true},
      {"clip.opus", {"-c:a", "libopus"}, true},
      {"clip.webm", {"-c:a", "libopus"}, true},
      {"clip.mka", {"-c:a", "libmp3lame"}, true},
      {"clip.caf", {}, true},
      {"clip.aiff", {}, true},
      {"adts.aac", {"-c:a", "aac", "-f", "adts"}, true},
      // Formats outside the list, though a tag reader and the decoder
      // library know them.
      {"clip.wma", {"-c:a", "wmav2"}, false},
      {"clip.wv", {}, false},
      {"clip.tta", {}, false},
      // A container on the list with nothing but video.
      {"video.mkv", {"-f", "lavfi", "-i", "testsrc=duration=1:size=32x32", "-map", "1", "-c:v", "ffv1"}, false},
  };
  for (const Sample& sample : samples) expectAgreement(encode(sample.name, sample.encode), sample.accepted);
}

TEST_F(AudioAgreementTest, CraftedWaveHeadersAreRefusedByBoth) {
  const std::string wav = encode("clip.wav", {"-fflags", "+bitexact"});
  // The canonical header: "fmt " at 12, its fields from 20.
  ASSERT_EQ(bramble::testing::readFile(wav).substr(12, 4), "fmt ");
  expectAgreement(patched(wav, "bits.wav", 34, 65535, 2), false);
  expectAgreement(patched(wav, "rate.wav", 24, 0xFFFFFFFF, 4), false);
  expectAgreement(patched(wav, "channels.wav", 22, 65535, 2), false);
  expectAgreement(patched(wav, "no-rate.wav", 24, 0, 4), false);
}

TEST_F(AudioAgreementTest, EveryChannelCountTheCheckAcceptsDecodes) {
  // Plain 16-bit PCM of every channel count up to the limit, and one past it.
  for (int channels = 1; channels <= 65; ++channels) {
    const std::string path = directory.file("channels-" + std::to_string(channels) + ".wav");
    const std::uint32_t frames = 800;
    std::string wav = testing::wavHeader(8000, channels, frames * 2 * static_cast<std::uint32_t>(channels));
    for (std::uint32_t i = 0; i < frames * static_cast<std::uint32_t>(channels); ++i) {
      wav += static_cast<char>(i & 0x3F);
      wav += '\0';
    }
    bramble::testing::writeFile(path, wav);
    expectAgreement(path, channels <= 64);
  }
}

TEST_F(AudioAgreementTest, PaddingAndLargeTagsDoNotHideRealAudio) {
  // A gigabyte of padding after real audio, never read: the check stops at
  // its bound long before, and the formats that look at the end of the file
  // find their audio anyway.
  for (const auto& [name, arguments] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"padded.opus", {"-c:a", "libopus"}}, {"padded.ogg", {"-c:a", "libvorbis"}}, {"padded.caf", {}}}) {
    const std::string path = encode(name, arguments);
    pad(path, std::uint64_t{1} << 30);
    EXPECT_TRUE(audioFileOpensForReading(path)) << name;
  }

  // An ID3v2 tag of 20 MB (cover art) before real MP3 audio: larger than the
  // check reads in all, so it must be stepped over, not read.
  const std::string mp3 = encode("clip.mp3", {});
  std::string frameBody = std::string("\0image/jpeg\0\3\0", 14) + std::string(20 * 1024 * 1024, 'x');
  std::string frame = "APIC";
  for (int shift = 24; shift >= 0; shift -= 8) frame += static_cast<char>(frameBody.size() >> shift);
  frame += std::string(2, '\0') + frameBody;
  std::string tag = std::string("ID3\3\0\0", 6);
  for (int shift = 21; shift >= 0; shift -= 7) tag += static_cast<char>((frame.size() >> shift) & 0x7F);
  const std::string covered = directory.file("covered.mp3");
  bramble::testing::writeFile(covered, tag + frame + bramble::testing::readFile(mp3));
  expectAgreement(covered, true);
}

}  // namespace
}  // namespace bramble::app
