/*
 * Builds small RIFF files in memory, writes each to a temporary directory and checks the verdict
 * that inspectWaveHeader gives on it. The builders nest: little-endian numbers go into chunks,
 * chunks into a RIFF file, so that a case can bend a single field and leave the rest well formed.
 * A last test sends one such file through the platform's own audio check.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/wave_header.h"
#include "platform/posix_platform_services.h"
#include "support/process_runner.h"

namespace bramble::audio_probe {
namespace {

// The low byte comes first, and the casts drop the higher bits: le16(0x1234) gives the bytes 0x34
// 0x12.
std::string le16(std::uint16_t v) { return {static_cast<char>(v), static_cast<char>(v >> 8)}; }
std::string le32(std::uint32_t v) {
  return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
}
// The size field counts the body without its padding. "abc" gets size 3 but takes 4 bytes after
// the 8-byte chunk header, 12 in all; a reader that skips only 3 would land one byte before the
// next chunk.
std::string chunk(const std::string& id, const std::string& body) {
  std::string bytes = id + le32(static_cast<std::uint32_t>(body.size())) + body;
  if (body.size() % 2 == 1) bytes += '\0';
  return bytes;
}
// The byte rate and the frame size are derived from the other fields: the defaults give 16000 * 1
// * 16 / 8 = 32000 bytes per second and 2 bytes per frame. With 0 bits or 0 channels both become
// 0.
std::string fmt(std::uint16_t tag, std::uint16_t channels = 1, std::uint32_t rate = 16000, std::uint16_t bits = 16) {
  return chunk("fmt ", le16(tag) + le16(channels) + le32(rate) + le32(rate * channels * bits / 8) +
                           le16(static_cast<std::uint16_t>(channels * bits / 8)) + le16(bits));
}
// The outer tag is the fixed 0xFFFE, and the codec under test goes into the subformat field. The
// format is 16-bit stereo at 48000, hence 4 bytes per frame.
std::string extensible(std::uint16_t subformat) {
  std::string body = le16(0xFFFE) + le16(2) + le32(48000) + le32(48000 * 4) + le16(4) + le16(16) + le16(22) +
                     le16(16) + le32(3) + le16(subformat) +
                     "\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71";
  body.resize(40, '\0');
  return chunk("fmt ", body);
}
// The RIFF size leaves out its own 8 leading bytes but counts the 4 of the form. With fmt(1)
// alone, which is 24 bytes, it says 28 and the file is 36 bytes long.
std::string riff(const std::string& chunks, const std::string& form = "WAVE") {
  return "RIFF" + le32(static_cast<std::uint32_t>(4 + chunks.size())) + form + chunks;
}
const std::string kSamples = chunk("data", std::string(3200, '\0'));

// The name becomes part of the test's name, so it must be unique and made of letters, digits or
// underscores.
struct Case {
  const char* name;
  std::string bytes;
  WaveVerdict expected;
};

class WaveHeaderTest : public ::testing::TestWithParam<Case> {};

TEST_P(WaveHeaderTest, JudgesTheHeader) {
  testing::TemporaryDirectory directory;
  const std::string file = directory.file("input.wav");
  testing::writeFile(file, GetParam().bytes);
  EXPECT_EQ(inspectWaveHeader(file), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Headers, WaveHeaderTest,
    ::testing::Values(
        Case{"Pcm", riff(fmt(1) + kSamples), WaveVerdict::plainAudio},
        Case{"Float", riff(fmt(3, 2, 44100, 32) + kSamples), WaveVerdict::plainAudio},
        Case{"MuLaw", riff(fmt(7, 1, 8000, 8) + kSamples), WaveVerdict::plainAudio},
        Case{"ExtensiblePcm", riff(extensible(1) + kSamples), WaveVerdict::plainAudio},
        Case{"ChunksBeforeFormatWithOddPadding", riff(chunk("JUNK", "abc") + chunk("LIST", "xy") + fmt(1) + kSamples),
             WaveVerdict::plainAudio},
        // Compressed or unknown codecs: a decoder has to decide.
        Case{"Mp3InWave", riff(fmt(0x55, 2, 44100, 0) + kSamples), WaveVerdict::needsDecoder},
        Case{"Adpcm", riff(fmt(2) + kSamples), WaveVerdict::needsDecoder},
        Case{"UnknownCodec", riff(fmt(0x1234) + kSamples), WaveVerdict::needsDecoder},
        Case{"ExtensibleUnknown", riff(extensible(0x1234) + kSamples), WaveVerdict::needsDecoder},
        // Damaged headers.
        Case{"NoChannels", riff(fmt(1, 0) + kSamples), WaveVerdict::needsDecoder},
        Case{"NoSampleRate", riff(fmt(1, 1, 0) + kSamples), WaveVerdict::needsDecoder},
        Case{"DataBeforeFormat", riff(kSamples + fmt(1)), WaveVerdict::needsDecoder},
        Case{"ShortFormat", riff(chunk("fmt ", le16(1) + le16(1)) + kSamples), WaveVerdict::needsDecoder},
        Case{"NoData", riff(fmt(1)), WaveVerdict::needsDecoder},
        Case{"CutInsideFormat", riff(fmt(1)).substr(0, 24), WaveVerdict::needsDecoder},
        Case{"EndlessEmptyChunks", riff([] {
               // 200 empty chunks of 8 bytes put 1600 bytes before a format that would pass by
               // itself. The expected verdict holds only if the inspection stops looking before it
               // gets there.
               std::string chunks;
               for (int i = 0; i < 200; ++i) chunks += chunk("JUNK", "");
               return chunks + fmt(1) + kSamples;
             }()),
             WaveVerdict::needsDecoder},
        // Not WAVE at all.
        Case{"Avi", riff(fmt(1) + kSamples, "AVI "), WaveVerdict::notWave},
        Case{"Text", "plain text, long enough to have twelve bytes", WaveVerdict::notWave},
        Case{"Empty", "", WaveVerdict::notWave}),
    [](const auto& info) { return std::string(info.param.name); });

// The bytes are those of the UnknownCodec case above. Here the platform's check must refuse them
// although the name ends in .wav.
TEST(AudioCheckTest, AWaveOfAnUnknownCodecIsNotTakenOnItsExtension) {
  testing::TemporaryDirectory directory;
  const std::string file = directory.file("odd.wav");
  testing::writeFile(file, riff(fmt(0x1234) + kSamples));
  PosixPlatformServices platform;
  EXPECT_FALSE(platform.audioFileOpensForReading(file));
}

}  // namespace
}  // namespace bramble::audio_probe
