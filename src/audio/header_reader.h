#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/unique_fd.h"

namespace bramble::audio_probe {

/// A regular file opened read-only (close-on-exec, never a controlling
/// terminal, never waiting in the open) for reading headers at given
/// offsets; closed when the object goes. Anything else does not open.
class ReadOnlyFile {
 public:
  explicit ReadOnlyFile(const std::string& path);

  bool isOpen() const { return static_cast<bool>(file_); }
  int descriptor() const { return file_.get(); }
  /// The file's length in bytes (0 when unknown).
  std::uint64_t size() const;
  /// Reads exactly `size` bytes at `offset`; false when the file ends first
  /// or reading fails.
  bool readAt(std::uint64_t offset, unsigned char* into, std::size_t size) const;

 private:
  UniqueFd file_;
};

inline std::uint16_t littleEndian16(const unsigned char* b) { return static_cast<std::uint16_t>(b[0] | b[1] << 8); }
inline std::uint32_t littleEndian32(const unsigned char* b) {
  return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
         static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}
inline std::uint16_t bigEndian16(const unsigned char* b) { return static_cast<std::uint16_t>(b[0] << 8 | b[1]); }
inline std::uint32_t bigEndian32(const unsigned char* b) {
  return static_cast<std::uint32_t>(b[0]) << 24 | static_cast<std::uint32_t>(b[1]) << 16 |
         static_cast<std::uint32_t>(b[2]) << 8 | static_cast<std::uint32_t>(b[3]);
}
inline std::uint64_t bigEndian64(const unsigned char* b) {
  return static_cast<std::uint64_t>(bigEndian32(b)) << 32 | bigEndian32(b + 4);
}

}  // namespace bramble::audio_probe
