/*
 * Builds small WAVE and MP4 files byte by byte and checks the verdict the header inspectors give
 * on them. Little-endian helpers nest into chunks and a RIFF form, big-endian ones into boxes and
 * a track; each table row hands the finished string to a parameterized test, which writes it to a
 * temporary directory and compares one verdict. Two further tests put a file through the complete
 * audio check and inspect files encoded by ffmpeg.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "audio/audio_check.h"
#include "audio/audio_headers.h"
#include "support/process_runner.h"

namespace bramble::audio_probe {
namespace {

// Built from a list of characters, not a C string, so zero bytes are kept: le16(1) is the two
// bytes 01 00.
std::string le16(std::uint16_t v) { return {static_cast<char>(v), static_cast<char>(v >> 8)}; }
std::string le32(std::uint32_t v) {
  return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
}
std::string chunk(const std::string& id, const std::string& body) {
  // The size leaves out the padding byte: the body abc is stored as size 3 but the chunk takes 12
  // bytes, so a reader has to round odd sizes up to find the next chunk.
  std::string bytes = id + le32(static_cast<std::uint32_t>(body.size())) + body;
  if (body.size() % 2 == 1) bytes += '\0';
  return bytes;
}
// Byte rate and block size follow from the other arguments: the defaults give 16000 * 1 * 16 / 8 =
// 32000 bytes a second and 2 bytes a frame. The body is 16 bytes, the chunk 24.
std::string fmt(std::uint16_t tag, std::uint16_t channels = 1, std::uint32_t rate = 16000, std::uint16_t bits = 16) {
  return chunk("fmt ", le16(tag) + le16(channels) + le32(rate) + le32(rate * channels * bits / 8) +
                           le16(static_cast<std::uint16_t>(channels * bits / 8)) + le16(bits));
}
// The outer tag is 0xFFFE for either kind of row, so the verdict has to turn on the subformat: 1
// is expected to be plain, 0x1234 to need a decoder.
std::string extensible(std::uint16_t subformat) {
  std::string body = le16(0xFFFE) + le16(2) + le32(48000) + le32(48000 * 4) + le16(4) + le16(16) + le16(22) + le16(16) +
                     le32(3) + le16(subformat) + "\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71";
  body.resize(40, '\0');
  return chunk("fmt ", body);
}
// The size covers the form name and the chunks but not the first eight bytes: with one fmt chunk
// it is 4 + 24 = 28 in a 36-byte file.
std::string riff(const std::string& chunks, const std::string& form = "WAVE") {
  return "RIFF" + le32(static_cast<std::uint32_t>(4 + chunks.size())) + form + chunks;
}
const std::string kSamples = chunk("data", std::string(3200, '\0'));

struct Case {
  const char* name;
  std::string bytes;
  HeaderVerdict expected;
};

class WaveHeaderTest : public ::testing::TestWithParam<Case> {};

TEST_P(WaveHeaderTest, JudgesTheHeader) {
  testing::TemporaryDirectory directory;
  const std::string file = directory.file("input.wav");
  testing::writeFile(file, GetParam().bytes);
  EXPECT_EQ(inspectWaveHeader(file), GetParam().expected);
}

// The damaged rows each depart from the Pcm row in one respect. CutInsideFormat keeps 24 bytes:
// the 12-byte RIFF header, the 8-byte chunk header and 4 of the 16 format bytes.
INSTANTIATE_TEST_SUITE_P(
    Headers, WaveHeaderTest,
    ::testing::Values(
        Case{"Pcm", riff(fmt(1) + kSamples), HeaderVerdict::plainAudio},
        Case{"Float", riff(fmt(3, 2, 44100, 32) + kSamples), HeaderVerdict::plainAudio},
        Case{"MuLaw", riff(fmt(7, 1, 8000, 8) + kSamples), HeaderVerdict::plainAudio},
        Case{"ExtensiblePcm", riff(extensible(1) + kSamples), HeaderVerdict::plainAudio},
        Case{"ChunksBeforeFormatWithOddPadding", riff(chunk("JUNK", "abc") + chunk("LIST", "xy") + fmt(1) + kSamples),
             HeaderVerdict::plainAudio},
        // Compressed or unknown codecs: a decoder has to decide.
        Case{"Mp3InWave", riff(fmt(0x55, 2, 44100, 0) + kSamples), HeaderVerdict::needsDecoder},
        Case{"Adpcm", riff(fmt(2) + kSamples), HeaderVerdict::needsDecoder},
        Case{"UnknownCodec", riff(fmt(0x1234) + kSamples), HeaderVerdict::needsDecoder},
        Case{"ExtensibleUnknown", riff(extensible(0x1234) + kSamples), HeaderVerdict::needsDecoder},
        // Damaged headers.
        Case{"NoChannels", riff(fmt(1, 0) + kSamples), HeaderVerdict::needsDecoder},
        Case{"NoSampleRate", riff(fmt(1, 1, 0) + kSamples), HeaderVerdict::needsDecoder},
        Case{"DataBeforeFormat", riff(kSamples + fmt(1)), HeaderVerdict::needsDecoder},
        Case{"ShortFormat", riff(chunk("fmt ", le16(1) + le16(1)) + kSamples), HeaderVerdict::needsDecoder},
        Case{"NoData", riff(fmt(1)), HeaderVerdict::needsDecoder},
        Case{"CutInsideFormat", riff(fmt(1)).substr(0, 24), HeaderVerdict::needsDecoder},
        Case{"EndlessEmptyChunks", riff([] {
               std::string chunks;
               // Each empty chunk is 8 bytes, so the format chunk comes 1600 bytes late. The same
               // format and samples are plain in the Pcm row; here the inspector must give up
               // before it reaches them.
               for (int i = 0; i < 200; ++i) chunks += chunk("JUNK", "");
               return chunks + fmt(1) + kSamples;
             }()),
             HeaderVerdict::needsDecoder},
        // Not WAVE at all.
        Case{"Avi", riff(fmt(1) + kSamples, "AVI "), HeaderVerdict::otherFormat},
        Case{"Text", "plain text, long enough to have twelve bytes", HeaderVerdict::otherFormat},
        Case{"Empty", "", HeaderVerdict::otherFormat}),
    [](const auto& info) { return std::string(info.param.name); });

// The inspector leaves these bytes undecided, and that must not end in acceptance by the complete
// check, although the container is well formed and the name ends in .wav.
TEST(AudioCheckTest, AWaveOfAnUnknownCodecIsNotTakenOnItsExtension) {
  testing::TemporaryDirectory directory;
  const std::string file = directory.file("odd.wav");
  testing::writeFile(file, riff(fmt(0x1234) + kSamples));
  EXPECT_FALSE(audioFileOpensForReading(file));
}

}  // namespace
}  // namespace bramble::audio_probe

namespace bramble::audio_probe {
namespace {

std::string be16(std::uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }
std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
std::string box(const std::string& type, const std::string& payload) {
  // Unlike a RIFF chunk, a box counts its own 8-byte header in its size and gets no padding: a
  // 4-byte payload gives size 12.
  return be32(static_cast<std::uint32_t>(8 + payload.size())) + type + payload;
}
std::string soundEntry(const std::string& format, std::uint16_t channels = 2, std::uint32_t rate = 44100,
                       std::uint16_t version = 0) {
  // The sample rate is 16.16 fixed point, hence the shift: 44100 becomes 0xAC440000. A rate above
  // 65535 would lose its upper bits.
  return box(format, std::string(6, '\0') + be16(1) + be16(version) + be16(0) + be32(0) + be16(channels) + be16(16) +
                         be16(0) + be16(0) + be32(rate << 16));
}
// The sample description lies at trak, mdia, minf, stbl, stsd, while the handler that tells sound
// from video is in hdlr, a sibling of minf. An inspector needs both branches to judge a track.
std::string track(const std::string& handler, const std::string& entry) {
  const std::string hdlr = box("hdlr", be32(0) + be32(0) + handler + std::string(12, '\0') + "name");
  const std::string stsd = box("stsd", be32(0) + be32(1) + entry);
  return box("trak", box("tkhd", std::string(84, '\0')) +
                         box("mdia", box("mdhd", std::string(24, '\0')) + hdlr +
                                         box("minf", box("stbl", stsd + box("stts", be32(0) + be32(0))))));
}
const std::string kFileType = box("ftyp", "M4A " + be32(0) + "M4A isom");
// Takes 4104 bytes with its header, which the inspector has to step over when the movie box comes
// after it.
const std::string kMedia = box("mdat", std::string(4096, '\x55'));

struct Mp4Case {
  const char* name;
  std::string bytes;
  HeaderVerdict expected;
};

class Mp4HeaderTest : public ::testing::TestWithParam<Mp4Case> {};

TEST_P(Mp4HeaderTest, JudgesTheHeader) {
  testing::TemporaryDirectory directory;
  const std::string file = directory.file("input.m4a");
  testing::writeFile(file, GetParam().bytes);
  EXPECT_EQ(inspectMp4Header(file), GetParam().expected);
}

// In LargeSizeMedia the size field 1 means that a 64-bit size follows the type: 16 header bytes +
// 100 of data = 116. MovieCutShort keeps 60 bytes, the moov and trak headers and 44 of the 92
// bytes of tkhd, while moov still claims its full size.
INSTANTIATE_TEST_SUITE_P(
    Boxes, Mp4HeaderTest,
    ::testing::Values(
        Mp4Case{"Aac", kFileType + box("moov", track("soun", soundEntry("mp4a"))) + kMedia, HeaderVerdict::plainAudio},
        Mp4Case{"AlacAfterAVideoTrack",
                kFileType + box("moov", track("vide", box("avc1", std::string(78, '\0'))) +
                                            track("soun", soundEntry("alac", 1, 48000))),
                HeaderVerdict::plainAudio},
        Mp4Case{"MovieAfterTheMedia", kFileType + kMedia + box("moov", track("soun", soundEntry("mp4a"))),
                HeaderVerdict::plainAudio},
        Mp4Case{"LargeSizeMedia",
                kFileType + be32(1) + "mdat" + be32(0) + be32(16 + 100) + std::string(100, '\0') +
                    box("moov", track("soun", soundEntry("mp4a"))),
                HeaderVerdict::plainAudio},
        // Not plain: the decoder decides.
        Mp4Case{"OtherCodec", kFileType + box("moov", track("soun", soundEntry("samr"))), HeaderVerdict::needsDecoder},
        Mp4Case{"NoChannels", kFileType + box("moov", track("soun", soundEntry("mp4a", 0))),
                HeaderVerdict::needsDecoder},
        Mp4Case{"NoRate", kFileType + box("moov", track("soun", soundEntry("mp4a", 2, 0))),
                HeaderVerdict::needsDecoder},
        Mp4Case{"VersionTwoDescription", kFileType + box("moov", track("soun", soundEntry("mp4a", 2, 44100, 2))),
                HeaderVerdict::needsDecoder},
        Mp4Case{"VideoOnly", kFileType + box("moov", track("vide", box("avc1", std::string(78, '\0')))),
                HeaderVerdict::needsDecoder},
        Mp4Case{"NoMovie", kFileType + kMedia, HeaderVerdict::needsDecoder},
        Mp4Case{"MovieCutShort", kFileType + box("moov", track("soun", soundEntry("mp4a"))).substr(0, 60),
                HeaderVerdict::needsDecoder},
        Mp4Case{"BoxLargerThanItsParent", kFileType + be32(0xFFFFFF00) + "moov" + track("soun", soundEntry("mp4a")),
                HeaderVerdict::needsDecoder},
        // Not this format at all.
        Mp4Case{"NoFileTypeFirst", box("moov", track("soun", soundEntry("mp4a"))), HeaderVerdict::otherFormat},
        Mp4Case{"Text", "plain text", HeaderVerdict::otherFormat}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Mp4HeaderTest, RealEncodedFilesArePlain) {
  if (system("command -v ffmpeg >/dev/null 2>&1") != 0) GTEST_SKIP() << "ffmpeg is not installed";
  testing::TemporaryDirectory directory;
  const std::pair<const char*, const char*> cases[] = {{"aac.m4a", "aac"}, {"alac.m4a", "alac"}};
  // ffmpeg lays out these boxes itself, so the inspector is also held to files that do not share
  // the assumptions of the helpers above.
  for (const auto& [name, codec] : cases) {
    const std::string file = directory.file(name);
    const testing::RunResult made = testing::run(
        {"/bin/sh", "-c",
         std::string("ffmpeg -nostdin -loglevel error -f lavfi -i sine=d=1 -c:a ") + codec + " '" + file + "'"});
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(inspectMp4Header(file), HeaderVerdict::plainAudio) << name;
  }
}

}  // namespace
}  // namespace bramble::audio_probe
