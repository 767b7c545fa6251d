#include "audio/audio_probe.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
#include <libavutil/dict.h>
#include <libavutil/log.h>
#include <libavutil/macros.h>
#include <libavutil/mem.h>
}

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "audio/audio_formats.h"
#include "audio/header_reader.h"
#include "base/dynamic_library.h"

namespace bramble::audio_probe {
namespace {

// --- Decoder libraries ------------------------------------------------------

// The declarations come from the installed headers, so the libraries loaded
// must be the ones those headers describe: the major version is the soname.
#define BRAMBLE_SONAME(name, major) "lib" name ".so." AV_STRINGIFY(major)

struct DecoderLibrary {
  decltype(&::av_log_set_level) setLogLevel = nullptr;
  decltype(&::av_dict_set) dictSet = nullptr;
  decltype(&::av_dict_free) dictFree = nullptr;
  decltype(&::av_malloc) allocate = nullptr;
  decltype(&::av_free) release = nullptr;
  decltype(&::avcodec_find_decoder) findDecoder = nullptr;
  decltype(&::avio_alloc_context) ioAlloc = nullptr;
  decltype(&::avio_context_free) ioFree = nullptr;
  decltype(&::avformat_alloc_context) formatAlloc = nullptr;
  decltype(&::avformat_open_input) openInput = nullptr;
  decltype(&::avformat_find_stream_info) findStreamInfo = nullptr;
  decltype(&::avformat_close_input) closeInput = nullptr;
  bool usable = false;
};

DecoderLibrary loadDecoderLibrary() {
  static const DynamicLibrary utilities(BRAMBLE_SONAME("avutil", LIBAVUTIL_VERSION_MAJOR));
  static const DynamicLibrary codecs(BRAMBLE_SONAME("avcodec", LIBAVCODEC_VERSION_MAJOR));
  static const DynamicLibrary formats(BRAMBLE_SONAME("avformat", LIBAVFORMAT_VERSION_MAJOR));
  DecoderLibrary decoder;
  decoder.usable =
      utilities.bind(decoder.setLogLevel, "av_log_set_level") && utilities.bind(decoder.dictSet, "av_dict_set") &&
      utilities.bind(decoder.dictFree, "av_dict_free") && utilities.bind(decoder.allocate, "av_malloc") &&
      utilities.bind(decoder.release, "av_free") && codecs.bind(decoder.findDecoder, "avcodec_find_decoder") &&
      formats.bind(decoder.ioAlloc, "avio_alloc_context") && formats.bind(decoder.ioFree, "avio_context_free") &&
      formats.bind(decoder.formatAlloc, "avformat_alloc_context") &&
      formats.bind(decoder.openInput, "avformat_open_input") &&
      formats.bind(decoder.findStreamInfo, "avformat_find_stream_info") &&
      formats.bind(decoder.closeInput, "avformat_close_input");
  // The library logs to standard error by default; the tool's standard error
  // carries only its own lines.
  if (decoder.usable) decoder.setLogLevel(AV_LOG_QUIET);
  return decoder;
}

const DecoderLibrary& decoderLibrary() {
  static const DecoderLibrary decoder = loadDecoderLibrary();
  return decoder;
}

// --- Bounded reading --------------------------------------------------------

/// The file as the decoder library reads it: every read is counted, and the
/// file seems to end once `kAudioCheckReadLimit` bytes have been read, so no
/// content (zeros named .mp3, a gigabyte of padding after real audio, a
/// container of millions of tiny boxes) can make the check long. Seeks cost
/// nothing. A declared ID3v2 tag is served as zeros without being read: its
/// reader then takes it as padding and seeks past it, which is all the
/// decoder does with a tag too.
struct BoundedSource {
  const ReadOnlyFile* file = nullptr;
  std::uint64_t size = 0;
  std::uint64_t position = 0;
  std::uint64_t budget = kAudioCheckReadLimit;
  std::uint64_t skipBegin = 0;
  std::uint64_t skipEnd = 0;
};

int readBounded(void* opaque, std::uint8_t* buffer, int wanted) {
  auto& source = *static_cast<BoundedSource*>(opaque);
  if (wanted <= 0 || source.position >= source.size) return AVERROR_EOF;
  std::uint64_t count = std::min<std::uint64_t>(static_cast<std::uint64_t>(wanted), source.size - source.position);
  if (source.position >= source.skipBegin && source.position < source.skipEnd) {
    count = std::min(count, source.skipEnd - source.position);
    std::memset(buffer, 0, count);
  } else {
    if (source.position < source.skipBegin) count = std::min(count, source.skipBegin - source.position);
    count = std::min(count, source.budget);
    if (count == 0) return AVERROR_EOF;
    if (!source.file->readAt(source.position, buffer, count)) return AVERROR(EIO);
    source.budget -= count;
  }
  source.position += count;
  return static_cast<int>(count);
}

std::int64_t seekBounded(void* opaque, std::int64_t offset, int whence) {
  auto& source = *static_cast<BoundedSource*>(opaque);
  const auto size = static_cast<std::int64_t>(source.size);
  std::int64_t target = 0;
  switch (whence & ~AVSEEK_FORCE) {
    case AVSEEK_SIZE:
      return size;
    case SEEK_SET:
      target = offset;
      break;
    case SEEK_CUR:
      target = static_cast<std::int64_t>(source.position) + offset;
      break;
    case SEEK_END:
      target = size + offset;
      break;
    default:
      return AVERROR(EINVAL);
  }
  if (target < 0) return AVERROR(EINVAL);
  source.position = static_cast<std::uint64_t>(target);
  return target;
}

/// The ID3v2 tag at the start of the file, if one is declared: where its
/// body starts and ends ("ID3", version, flags, a 28-bit size in four
/// seven-bit bytes, and ten more bytes when a footer is flagged).
void findLeadingTag(BoundedSource& source) {
  unsigned char header[10];
  if (!source.file->readAt(0, header, sizeof header) || std::memcmp(header, "ID3", 3) != 0 || header[3] == 0xFF ||
      header[4] == 0xFF || (header[6] | header[7] | header[8] | header[9]) & 0x80) {
    return;
  }
  const std::uint64_t size = static_cast<std::uint64_t>(header[6]) << 21 | header[7] << 14 | header[8] << 7 | header[9];
  const std::uint64_t footer = (header[5] & 0x10) != 0 ? 10 : 0;
  source.skipBegin = sizeof header;
  source.skipEnd = std::min(source.size, sizeof header + size + footer);
}

}  // namespace

bool decoderOpensAudio(const std::string& path) {
  const DecoderLibrary& decoder = decoderLibrary();
  if (!decoder.usable) return false;

  const ReadOnlyFile file(path);
  if (!file.isOpen()) return false;
  BoundedSource source;
  source.file = &file;
  source.size = file.size();
  findLeadingTag(source);

  constexpr int kBufferSize = 32 * 1024;
  auto* buffer = static_cast<unsigned char*>(decoder.allocate(kBufferSize));
  if (buffer == nullptr) return false;
  AVIOContext* io = decoder.ioAlloc(buffer, kBufferSize, 0, &source, readBounded, nullptr, seekBounded);
  if (io == nullptr) {
    decoder.release(buffer);
    return false;
  }
  // The context owns its buffer, which the library may have replaced.
  const auto freeIo = [&decoder](AVIOContext* context) {
    decoder.release(context->buffer);
    decoder.ioFree(&context);
  };
  const std::unique_ptr<AVIOContext, decltype(freeIo)> ioOwner(io, freeIo);

  AVDictionary* options = nullptr;
  const auto freeOptions = [&decoder](AVDictionary** dictionary) { decoder.dictFree(dictionary); };
  const std::unique_ptr<AVDictionary*, decltype(freeOptions)> optionsOwner(&options, freeOptions);
  // Everything is read through the source above: no demuxer may open a
  // further input by name, whatever the protocol.
  if (decoder.dictSet(&options, "protocol_whitelist", "none", 0) < 0 ||
      decoder.dictSet(&options, "format_whitelist", audio_formats::kFormatWhitelist, 0) < 0) {
    return false;
  }

  AVFormatContext* context = decoder.formatAlloc();
  if (context == nullptr) return false;
  context->pb = io;
  // The name serves only the format guess, as in the worker; nothing is
  // opened by it. On failure the library frees the context itself and
  // leaves it null.
  if (decoder.openInput(&context, path.c_str(), nullptr, &options) < 0) return false;
  const auto closeInput = [&decoder](AVFormatContext** input) { decoder.closeInput(input); };
  const std::unique_ptr<AVFormatContext*, decltype(closeInput)> contextOwner(&context, closeInput);

  // A format picked on the file name alone (random bytes named ".mp3" get a
  // stream of the extension's codec) or on thin evidence proves nothing;
  // real files of every accepted format score 50 or more.
  if (context->probe_score < AVPROBE_SCORE_RETRY) return false;

  int stream = audio_formats::chooseAudioStream(*context);
  if (stream < 0) return false;
  const AVCodecParameters* parameters = context->streams[stream]->codecpar;
  if (parameters->sample_rate == 0 || parameters->ch_layout.nb_channels == 0) {
    // Some containers (ADTS, raw streams) tell the rate and channels only in
    // the packets; reading a few of them is within the bound as well.
    if (decoder.findStreamInfo(context, nullptr) < 0) return false;
    stream = audio_formats::chooseAudioStream(*context);
    if (stream < 0) return false;
    parameters = context->streams[stream]->codecpar;
    if (parameters->sample_rate == 0 || parameters->ch_layout.nb_channels == 0) return false;
  }
  return decoder.findDecoder(parameters->codec_id) != nullptr;
}

}  // namespace bramble::audio_probe
