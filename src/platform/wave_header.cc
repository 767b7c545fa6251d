/*
 * Classifies a file by its chunk headers without reading the audio data. inspectWaveHeader
 * confirms the RIFF/WAVE signature, then steps from chunk to chunk, keeping the verdict of
 * isPlainFormat on "fmt " until "data" settles the answer. A failure up to the signature gives
 * notWave; after it, a failed read or a walk that finds no "data" gives needsDecoder.
 */
#include "platform/wave_header.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace bramble::audio_probe {
namespace {

std::uint32_t littleEndian32(const unsigned char* bytes) {
  // Each byte is widened before the shift, as a high byte moved by 24 would not fit an int. The
  // bytes 44 AC 00 00 give 0xAC44, which is 44100.
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

std::uint16_t littleEndian16(const unsigned char* bytes) {
  return static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8);
}

/// Reads exactly `size` bytes at `offset`, or fails.
bool readAt(int descriptor, off_t offset, unsigned char* into, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(descriptor, into + done, size - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    // End of file before `size` bytes counts as failure, so a caller that checks the result never
    // uses a partly filled buffer.
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

class Descriptor {
 public:
  explicit Descriptor(int descriptor) : descriptor_(descriptor) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    // A failed open leaves a negative number here, which must not be closed.
    if (descriptor_ >= 0) ::close(descriptor_);
  }
  int get() const { return descriptor_; }

 private:
  int descriptor_;
};

constexpr std::uint16_t kPcm = 0x0001;
constexpr std::uint16_t kIeeeFloat = 0x0003;
constexpr std::uint16_t kALaw = 0x0006;
constexpr std::uint16_t kMuLaw = 0x0007;
constexpr std::uint16_t kExtensible = 0xFFFE;

/// The "fmt " chunk describes samples every decoder plays.
bool isPlainFormat(const unsigned char* fmt, std::uint32_t size) {
  if (size < 16) return false;
  std::uint16_t tag = littleEndian16(fmt);
  const std::uint16_t channels = littleEndian16(fmt + 2);
  const std::uint32_t sampleRate = littleEndian32(fmt + 4);
  const std::uint16_t bitsPerSample = littleEndian16(fmt + 14);
  if (channels == 0 || sampleRate == 0 || bitsPerSample == 0) return false;
  if (tag == kExtensible) {
    // The sub-format GUID starts with the format tag it stands for.
    if (size < 40) return false;
    tag = littleEndian16(fmt + 24);
  }
  return tag == kPcm || tag == kIeeeFloat || tag == kALaw || tag == kMuLaw;
}

}  // namespace

WaveVerdict inspectWaveHeader(const std::string& path) {
  const Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (file.get() < 0) return WaveVerdict::notWave;

  unsigned char riff[12];
  if (!readAt(file.get(), 0, riff, sizeof riff) || std::memcmp(riff, "RIFF", 4) != 0 ||
      std::memcmp(riff + 8, "WAVE", 4) != 0) {
    return WaveVerdict::notWave;
  }

  // Walk the chunks until "data"; a bounded number of them, so a crafted
  // file cannot make the walk long.
  bool plainFormat = false;
  // The first chunk follows the 12 signature bytes. If it is a "fmt " chunk of 16 bytes, the next
  // one starts at 12 + 8 + 16 = 36.
  off_t offset = sizeof riff;
  for (int chunk = 0; chunk < 64; ++chunk) {
    unsigned char header[8];
    if (!readAt(file.get(), offset, header, sizeof header)) return WaveVerdict::needsDecoder;
    const std::uint32_t size = littleEndian32(header + 4);
    if (std::memcmp(header, "fmt ", 4) == 0) {
      std::array<unsigned char, 40> fmt{};
      // No field past byte 40 is looked at, so a longer chunk is read only in part. A shorter one
      // leaves zeros behind it, and isPlainFormat gets the declared size to refuse what is too
      // short.
      const std::uint32_t wanted = size < fmt.size() ? size : static_cast<std::uint32_t>(fmt.size());
      if (!readAt(file.get(), offset + 8, fmt.data(), wanted)) return WaveVerdict::needsDecoder;
      plainFormat = isPlainFormat(fmt.data(), size);
    } else if (std::memcmp(header, "data", 4) == 0) {
      // A "data" chunk that comes before any "fmt " finds plainFormat still false.
      return plainFormat ? WaveVerdict::plainAudio : WaveVerdict::needsDecoder;
    }
    // Chunks are padded to an even length.
    offset += 8 + static_cast<off_t>(size) + (size & 1);
  }
  return WaveVerdict::needsDecoder;
}

}  // namespace bramble::audio_probe
