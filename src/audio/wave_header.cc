#include <array>
#include <cstdint>
#include <cstring>

#include "audio/audio_formats.h"
#include "audio/audio_headers.h"
#include "audio/header_reader.h"

namespace bramble::audio_probe {
namespace {

constexpr std::uint16_t kExtensible = 0xFFFE;

/// The "fmt " chunk describes samples the worker's decoder plays, with sane
/// values: a crafted header (65535 bits per sample or channels, a rate of
/// four billion) is left to the decoder library, which refuses it.
bool isPlainFormat(const unsigned char* fmt, std::uint32_t size) {
  if (size < 16) return false;
  std::uint16_t tag = littleEndian16(fmt);
  const std::uint16_t channels = littleEndian16(fmt + 2);
  const std::uint32_t sampleRate = littleEndian32(fmt + 4);
  const std::uint16_t bitsPerSample = littleEndian16(fmt + 14);
  if (tag == kExtensible) {
    // The sub-format GUID starts with the format tag it stands for.
    if (size < 40) return false;
    tag = littleEndian16(fmt + 24);
  }
  return audio_formats::isPlainWaveFormat(tag, bitsPerSample, channels, sampleRate);
}

}  // namespace

HeaderVerdict inspectWaveHeader(const std::string& path) {
  const ReadOnlyFile file(path);
  if (!file.isOpen()) return HeaderVerdict::otherFormat;

  unsigned char riff[12];
  if (!file.readAt(0, riff, sizeof riff) || std::memcmp(riff, "RIFF", 4) != 0 ||
      std::memcmp(riff + 8, "WAVE", 4) != 0) {
    return HeaderVerdict::otherFormat;
  }

  // Walk the chunks until "data"; a bounded number of them, so a crafted
  // file cannot make the walk long.
  bool plainFormat = false;
  std::uint64_t offset = sizeof riff;
  for (int chunk = 0; chunk < 64; ++chunk) {
    unsigned char header[8];
    if (!file.readAt(offset, header, sizeof header)) return HeaderVerdict::needsDecoder;
    const std::uint32_t size = littleEndian32(header + 4);
    if (std::memcmp(header, "fmt ", 4) == 0) {
      std::array<unsigned char, 40> fmt{};
      const std::uint32_t wanted = size < fmt.size() ? size : static_cast<std::uint32_t>(fmt.size());
      if (!file.readAt(offset + 8, fmt.data(), wanted)) return HeaderVerdict::needsDecoder;
      plainFormat = isPlainFormat(fmt.data(), size);
    } else if (std::memcmp(header, "data", 4) == 0) {
      return plainFormat ? HeaderVerdict::plainAudio : HeaderVerdict::needsDecoder;
    }
    // Chunks are padded to an even length.
    offset += 8 + static_cast<std::uint64_t>(size) + (size & 1);
  }
  return HeaderVerdict::needsDecoder;
}

}  // namespace bramble::audio_probe
