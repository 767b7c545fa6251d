#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include "audio/audio_headers.h"
#include "audio/header_reader.h"

namespace bramble::audio_probe {
namespace {

/// One box: where its payload starts and ends, and its four-letter type.
struct Box {
  std::uint64_t payload;
  std::uint64_t end;
  char type[4];

  bool is(std::string_view name) const { return std::memcmp(type, name.data(), 4) == 0; }
};

/// The box whose header starts at `offset`, inside a parent ending at
/// `limit`; none when the header is cut or its size is impossible.
std::optional<Box> boxAt(const ReadOnlyFile& file, std::uint64_t offset, std::uint64_t limit) {
  unsigned char header[16];
  if (offset + 8 > limit || !file.readAt(offset, header, 8)) return std::nullopt;
  Box box{};
  std::memcpy(box.type, header + 4, 4);
  std::uint64_t size = bigEndian32(header);
  std::uint64_t headerSize = 8;
  if (size == 1) {  // a 64-bit size follows the type
    if (offset + 16 > limit || !file.readAt(offset + 8, header + 8, 8)) return std::nullopt;
    size = bigEndian64(header + 8);
    headerSize = 16;
  } else if (size == 0) {  // the box runs to the end of its parent
    size = limit - offset;
  }
  if (size < headerSize || size > limit - offset) return std::nullopt;
  box.payload = offset + headerSize;
  box.end = offset + size;
  return box;
}

/// The first child of type `name` among the boxes in [begin, end). Looks at
/// a bounded number of siblings, so a crafted file cannot make the walk long.
std::optional<Box> findChild(const ReadOnlyFile& file, std::uint64_t begin, std::uint64_t end, std::string_view name) {
  std::uint64_t offset = begin;
  for (int sibling = 0; sibling < 256 && offset < end; ++sibling) {
    auto box = boxAt(file, offset, end);
    if (!box) return std::nullopt;
    if (box->is(name)) return box;
    offset = box->end;
  }
  return std::nullopt;
}

std::optional<Box> findPath(const ReadOnlyFile& file, Box from, std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    auto child = findChild(file, from.payload, from.end, name);
    if (!child) return std::nullopt;
    from = *child;
  }
  return from;
}

bool isSoundTrack(const ReadOnlyFile& file, const Box& media) {
  auto handler = findChild(file, media.payload, media.end, "hdlr");
  unsigned char bytes[12];
  // version and flags, a reserved word, then the handler type
  return handler && handler->end - handler->payload >= sizeof bytes &&
         file.readAt(handler->payload, bytes, sizeof bytes) && std::memcmp(bytes + 8, "soun", 4) == 0;
}

/// The first sample description of a sound track: AAC or ALAC with channels
/// and a sample rate is plain.
HeaderVerdict judgeSampleDescription(const ReadOnlyFile& file, const Box& descriptions) {
  // version and flags, entry count, then the first entry: size, format,
  // 6 reserved bytes, data reference index, then the sound description.
  unsigned char entry[44];
  if (descriptions.end - descriptions.payload < sizeof entry ||
      !file.readAt(descriptions.payload, entry, sizeof entry)) {
    return HeaderVerdict::needsDecoder;
  }
  if (bigEndian32(entry + 4) == 0) return HeaderVerdict::needsDecoder;
  const unsigned char* description = entry + 8;
  const bool known = std::memcmp(description + 4, "mp4a", 4) == 0 || std::memcmp(description + 4, "alac", 4) == 0;
  const std::uint16_t version = bigEndian16(description + 16);
  const std::uint16_t channels = bigEndian16(description + 24);
  const std::uint32_t sampleRate = bigEndian32(description + 32) >> 16;  // 16.16 fixed point
  // Version 2 descriptions keep the real rate and channels elsewhere.
  if (!known || version > 1 || channels == 0 || sampleRate == 0) return HeaderVerdict::needsDecoder;
  return HeaderVerdict::plainAudio;
}

}  // namespace

HeaderVerdict inspectMp4Header(const std::string& path) {
  const ReadOnlyFile file(path);
  if (!file.isOpen()) return HeaderVerdict::otherFormat;
  unsigned char start[8];
  if (!file.readAt(0, start, sizeof start) || std::memcmp(start + 4, "ftyp", 4) != 0) {
    return HeaderVerdict::otherFormat;
  }

  // A box that claims more than the file holds is a damaged file.
  auto movie = findChild(file, 0, file.size(), "moov");
  if (!movie) return HeaderVerdict::needsDecoder;
  std::uint64_t offset = movie->payload;
  for (int track = 0; track < 64 && offset < movie->end; ++track) {
    auto box = findChild(file, offset, movie->end, "trak");
    if (!box) break;
    offset = box->end;
    auto media = findChild(file, box->payload, box->end, "mdia");
    if (!media || !isSoundTrack(file, *media)) continue;
    auto descriptions = findPath(file, *media, {"minf", "stbl", "stsd"});
    if (!descriptions) return HeaderVerdict::needsDecoder;
    return judgeSampleDescription(file, *descriptions);
  }
  return HeaderVerdict::needsDecoder;
}

}  // namespace bramble::audio_probe
