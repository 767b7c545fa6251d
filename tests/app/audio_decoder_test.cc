/*
 * Runs decodeAudioFile on generated files and on a shipped speech recording, and checks that the
 * result is 16 kHz mono 16-bit audio or the expected error. toneWav builds the bytes of a
 * synthetic recording, the fixture's file() puts them on disk, and rms measures how loud the
 * decoded samples are. Most checks of success compare length and level with a tolerance, because
 * resampling, mixing and lossy coding change single samples; input already in the target form is
 * compared byte for byte. Checks of failure look at the error code and the detail text.
 */
#include "app/engine/audio_decoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>

#include "app_test_support.h"
#include "support/process_runner.h"

namespace bramble::app {
namespace {

/// A WAV file of a 440 Hz tone: `channels` identical channels, 16-bit
/// integer or 32-bit float samples.
std::string toneWav(int sampleRate, int channels, double seconds, bool floatSamples = false) {
  const int bytesPerSample = floatSamples ? 4 : 2;
  // The cast drops a fraction of a frame. Zero seconds gives zero frames, hence a complete header
  // with no samples after it.
  const auto frames = static_cast<std::uint32_t>(sampleRate * seconds);
  const std::uint32_t dataBytes = frames * static_cast<std::uint32_t>(channels * bytesPerSample);
  std::string wav;
  // Appends the low `bytes` bytes of the value, least significant first, as RIFF stores numbers:
  // put(16, 4) adds 10 00 00 00.
  const auto put = [&wav](std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) wav += static_cast<char>((value >> (8 * i)) & 0xFF);
  };
  wav += "RIFF";
  // The RIFF size counts what follows it: 4 bytes of "WAVE", 8 + 16 for the format chunk and 8 for
  // the data chunk's header make 36, then the samples.
  put(36 + dataBytes, 4);
  wav += "WAVEfmt ";
  put(16, 4);
  // The WAVE format tag: 3 is IEEE float, 1 is integer PCM. It must agree with the sample size
  // written below.
  put(floatSamples ? 3 : 1, 2);
  put(static_cast<std::uint32_t>(channels), 2);
  put(static_cast<std::uint32_t>(sampleRate), 4);
  // Bytes per second: 44100 Hz, 2 channels and 2 bytes give 176400.
  put(static_cast<std::uint32_t>(sampleRate * channels * bytesPerSample), 4);
  put(static_cast<std::uint32_t>(channels * bytesPerSample), 2);
  put(static_cast<std::uint32_t>(bytesPerSample * 8), 2);
  wav += "data";
  put(dataBytes, 4);
  for (std::uint32_t i = 0; i < frames; ++i) {
    const double value = 0.5 * std::sin(2 * M_PI * 440 * i / sampleRate);
    for (int c = 0; c < channels; ++c) {
      if (floatSamples) {
        const float sample = static_cast<float>(value);
        std::uint32_t bits = 0;
        // Copying the bytes gives the float's bit pattern without breaking the aliasing rules.
        std::memcpy(&bits, &sample, sizeof bits);
        put(bits, 4);
      } else {
        // Through int16_t first, since converting a negative double straight to an unsigned type
        // is undefined; -1 becomes 0xFFFF.
        put(static_cast<std::uint16_t>(static_cast<std::int16_t>(value * 32767)), 2);
      }
    }
  }
  return wav;
}

// Root mean square of the samples. Empty input gives 0 instead of dividing by zero, so a check for
// a minimum level fails plainly.
double rms(const std::vector<std::int16_t>& samples) {
  double sum = 0;
  for (const std::int16_t s : samples) sum += static_cast<double>(s) * s;
  return samples.empty() ? 0 : std::sqrt(sum / static_cast<double>(samples.size()));
}

class AudioDecoding : public ::testing::Test {
 protected:
  // Returns the full path. Loops pass the same name again, so each round must decode before the
  // next one writes.
  std::string file(const std::string& name, const std::string& bytes) {
    const std::string path = directory.path() + "/" + name;
    bramble::testing::writeFile(path, bytes);
    return path;
  }
  bramble::testing::TemporaryDirectory directory;
};

TEST_F(AudioDecoding, SixteenKilohertzMonoPassesThroughUnchanged) {
  const std::string clip = testing::librivoxClip("0880");
  auto audio = decodeAudioFile(clip);
  ASSERT_TRUE(audio) << audio.error().detail;
  // Skips a 44-byte header, so this holds for a clip whose samples start right there and run to
  // the end of the file.
  const std::string raw = bramble::testing::readFile(clip).substr(44);
  ASSERT_EQ(audio->samples.size(), raw.size() / 2);
  EXPECT_EQ(std::memcmp(audio->samples.data(), raw.data(), raw.size()), 0);
  EXPECT_NEAR(audio->seconds(), 2.99, 0.01);
}

TEST_F(AudioDecoding, OtherRatesChannelsAndSampleFormatsBecome16kMono) {
  // Covers downsampling, upsampling, a six-channel mix and float input.
  const struct {
    int rate;
    int channels;
    bool floatSamples;
  } cases[] = {{44100, 2, false}, {8000, 1, false}, {48000, 6, false}, {22050, 1, true}};
  for (const auto& c : cases) {
    const std::string path = file("tone.wav", toneWav(c.rate, c.channels, 1.5, c.floatSamples));
    auto audio = decodeAudioFile(path);
    ASSERT_TRUE(audio) << c.rate << "/" << c.channels << ": " << audio.error().detail;
    EXPECT_NEAR(audio->seconds(), 1.5, 0.01) << c.rate << "/" << c.channels;
    // Identical channels mixed down keep a clearly audible tone.
    EXPECT_GT(rms(audio->samples), 2000) << c.rate << "/" << c.channels;
  }
}

TEST_F(AudioDecoding, ChannelCountsWithoutAKnownLayoutAreAveraged) {
  // Plain PCM may carry up to 64 channels; only some counts have a standard
  // speaker layout. The others are mixed as the plain mean of the channels:
  // identical channels then give back the tone itself, neither louder
  // (summed and clipped) nor fainter.
  const double toneRms = 0.5 * 32767 / std::sqrt(2.0);
  for (const int channels : {3, 7, 9, 13, 32, 33, 63, 64}) {
    const std::string path = file("many.wav", toneWav(16000, channels, 0.5));
    auto audio = decodeAudioFile(path);
    ASSERT_TRUE(audio) << channels << " channels: " << audio.error().detail;
    EXPECT_NEAR(audio->seconds(), 0.5, 0.01) << channels << " channels";
    // The band is about 579 either side of 11585. Three channels added without dividing would come
    // out far above it, and one channel's third alone far below.
    EXPECT_NEAR(rms(audio->samples), toneRms, toneRms * 0.05) << channels << " channels";
  }
}

TEST_F(AudioDecoding, AColonInThePathNamesNoProtocol) {
  const std::string path = file("http:x.wav", toneWav(16000, 1, 0.5));
  auto audio = decodeAudioFile(path);
  ASSERT_TRUE(audio) << audio.error().detail;
  // Input already at 16 kHz keeps its frame count: half a second is exactly 8000 samples.
  EXPECT_EQ(audio->samples.size(), 8000U);
}

TEST_F(AudioDecoding, APathHoldingANulIsRefusedNotCutShort) {
  // The part before the NUL names a real recording; the path is not its name.
  const std::string real = file("real.wav", toneWav(16000, 1, 0.5));
  // The explicit lengths keep the NUL in the string; built from the literal alone, the suffix
  // would be empty and the path would be the real file's. One case ends in the NUL, the other has
  // text after it.
  for (const std::string& path : {real + std::string("\0", 1), real + std::string("\0.other", 7)}) {
    auto audio = decodeAudioFile(path);
    ASSERT_FALSE(audio);
    EXPECT_EQ(audio.error().code, "AUDIO_DECODE_FAILED");
    EXPECT_EQ(audio.error().detail.find('\0'), std::string::npos);
  }
}

TEST_F(AudioDecoding, MissingFileIsAudioMissing) {
  // A missing file in an existing directory and a missing directory must give the same code.
  for (const std::string& path : {directory.path() + "/gone.wav", directory.path() + "/no/such/dir.wav"}) {
    auto audio = decodeAudioFile(path);
    ASSERT_FALSE(audio);
    EXPECT_EQ(audio.error().code, "AUDIO_MISSING");
    EXPECT_NE(audio.error().detail.find(path), std::string::npos);
  }
}

TEST_F(AudioDecoding, WhatIsNotDecodableAudioIsAudioDecodeFailed) {
  std::string clip = testing::librivoxClip("0880");
  // The header-only file has a valid format but no frames, so opening without getting a sample
  // counts as failure. Both lists name a real clip: a decoder that followed them would succeed and
  // fail the test.
  const std::pair<std::string, std::string> cases[] = {
      {"random.wav", std::string(4096, '\x5A')},
      {"empty.mp3", ""},
      {"header-only.wav", toneWav(16000, 1, 0)},
      {"text.flac", "this is not audio at all\n"},
      // Playlists and concat scripts would read the files they name.
      {"list.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:3,\n" + clip + "\n#EXT-X-ENDLIST\n"},
      {"list.ffconcat", "ffconcat version 1.0\nfile '" + clip + "'\n"},
  };
  for (const auto& [name, bytes] : cases) {
    auto audio = decodeAudioFile(file(name, bytes));
    ASSERT_FALSE(audio) << name;
    EXPECT_EQ(audio.error().code, "AUDIO_DECODE_FAILED") << name;
    EXPECT_EQ(audio.error().detail.find('\n'), std::string::npos) << name;
  }
  // A directory does exist at this path, so the code is the one for undecodable input, not the one
  // for a missing file.
  std::filesystem::create_directory(directory.path() + "/folder.wav");
  auto folder = decodeAudioFile(directory.path() + "/folder.wav");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().code, "AUDIO_DECODE_FAILED");
}

TEST_F(AudioDecoding, CompressedFormatsDecode) {
  // Made with the distribution's command-line converter, when present.
  const auto converter = testing::findOnPath("ffmpeg");
  if (!converter) GTEST_SKIP() << "ffmpeg is not installed";
  for (const char* extension : {"flac", "mp3", "m4a", "ogg"}) {
    const std::string path = directory.path() + "/clip." + extension;
    // The clip is turned into 44.1 kHz stereo on purpose, so each format also goes through
    // resampling and mixing down.
    const auto made = bramble::testing::run({*converter, "-loglevel", "error", "-y", "-i",
                                             testing::librivoxClip("0880"), "-ac", "2", "-ar", "44100", path});
    ASSERT_EQ(made.status, 0) << made.err;
    auto audio = decodeAudioFile(path);
    ASSERT_TRUE(audio) << extension << ": " << audio.error().detail;
    // Encoders may add priming samples or round up to whole frames.
    EXPECT_NEAR(audio->seconds(), 2.99, 0.1) << extension;
  }
}

}  // namespace
}  // namespace bramble::app
