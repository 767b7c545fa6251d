#include "platform/audio_probe.h"

#include <taglib/tag_c.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/log.h>
#include <libavutil/macros.h>
}

#include <memory>

#include "platform/dynamic_library.h"
#include "platform/file_path.h"

namespace bramble::audio_probe {
namespace {

// --- Tag library ---------------------------------------------------------

struct TagLibrary {
  decltype(&::taglib_file_new) fileNew = nullptr;
  decltype(&::taglib_file_free) fileFree = nullptr;
  decltype(&::taglib_file_is_valid) fileIsValid = nullptr;
  decltype(&::taglib_file_audioproperties) audioProperties = nullptr;
  decltype(&::taglib_audioproperties_samplerate) sampleRate = nullptr;
  decltype(&::taglib_audioproperties_channels) channels = nullptr;
  bool usable = false;
};

TagLibrary loadTagLibrary() {
  static const DynamicLibrary library("libtag_c.so.0");
  TagLibrary tags;
  tags.usable = library.bind(tags.fileNew, "taglib_file_new") &&
                library.bind(tags.fileFree, "taglib_file_free") &&
                library.bind(tags.fileIsValid, "taglib_file_is_valid") &&
                library.bind(tags.audioProperties, "taglib_file_audioproperties") &&
                library.bind(tags.sampleRate, "taglib_audioproperties_samplerate") &&
                library.bind(tags.channels, "taglib_audioproperties_channels");
  return tags;
}

const TagLibrary& tagLibrary() {
  static const TagLibrary tags = loadTagLibrary();
  return tags;
}

// --- Decoder libraries ------------------------------------------------------

// The declarations come from the installed headers, so the libraries loaded
// must be the ones those headers describe: the major version is the soname.
#define BRAMBLE_SONAME(name, major) "lib" name ".so." AV_STRINGIFY(major)

struct DecoderLibrary {
  decltype(&::av_log_set_level) setLogLevel = nullptr;
  decltype(&::av_dict_set) dictSet = nullptr;
  decltype(&::av_dict_free) dictFree = nullptr;
  decltype(&::avcodec_find_decoder) findDecoder = nullptr;
  decltype(&::avformat_open_input) openInput = nullptr;
  decltype(&::avformat_close_input) closeInput = nullptr;
  bool usable = false;
};

DecoderLibrary loadDecoderLibrary() {
  static const DynamicLibrary utilities(BRAMBLE_SONAME("avutil", LIBAVUTIL_VERSION_MAJOR));
  static const DynamicLibrary codecs(BRAMBLE_SONAME("avcodec", LIBAVCODEC_VERSION_MAJOR));
  static const DynamicLibrary formats(BRAMBLE_SONAME("avformat", LIBAVFORMAT_VERSION_MAJOR));
  DecoderLibrary decoder;
  decoder.usable = utilities.bind(decoder.setLogLevel, "av_log_set_level") &&
                   utilities.bind(decoder.dictSet, "av_dict_set") &&
                   utilities.bind(decoder.dictFree, "av_dict_free") &&
                   codecs.bind(decoder.findDecoder, "avcodec_find_decoder") &&
                   formats.bind(decoder.openInput, "avformat_open_input") &&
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

// Only the local file itself may be read: no other protocol, and only
// demuxers of audio containers. Playlist and concat demuxers would
// otherwise open whatever files or URLs the probed file names.
// "mov" is the MP4/M4A/3GP demuxer, "matroska" also reads WebM, "aac" is
// ADTS.
constexpr const char* kProtocolWhitelist = "file";
constexpr const char* kFormatWhitelist = "wav,w64,aiff,caf,mp3,mov,flac,ogg,matroska,aac";

}  // namespace

bool tagLibFindsAudio(const std::string& path) {
  const TagLibrary& tags = tagLibrary();
  if (!tags.usable) return false;
  const auto freeFile = [&tags](TagLib_File* file) { tags.fileFree(file); };
  // The parser is chosen by extension; an unknown one gives no file.
  const std::unique_ptr<TagLib_File, decltype(freeFile)> file(tags.fileNew(path.c_str()), freeFile);
  if (!file || !tags.fileIsValid(file.get())) return false;
  const TagLib_AudioProperties* properties = tags.audioProperties(file.get());
  return properties != nullptr && tags.sampleRate(properties) > 0 && tags.channels(properties) > 0;
}

bool decoderOpensAudio(const std::string& path) {
  const DecoderLibrary& decoder = decoderLibrary();
  if (!decoder.usable) return false;

  std::string absolute = path;
  if (absolute.empty() || absolute.front() != '/') {
    char directory[4096];
    if (::getcwd(directory, sizeof directory) == nullptr) return false;
    absolute = path::makeAbsolute(path, directory);
  }
  // The explicit protocol keeps a ':' in the path from naming another one.
  const std::string url = "file:" + absolute;

  AVDictionary* options = nullptr;
  const auto freeOptions = [&decoder](AVDictionary** dictionary) { decoder.dictFree(dictionary); };
  const std::unique_ptr<AVDictionary*, decltype(freeOptions)> optionsOwner(&options, freeOptions);
  if (decoder.dictSet(&options, "protocol_whitelist", kProtocolWhitelist, 0) < 0 ||
      decoder.dictSet(&options, "format_whitelist", kFormatWhitelist, 0) < 0) {
    return false;
  }

  AVFormatContext* context = nullptr;
  // On failure the library frees the context itself and leaves it null.
  if (decoder.openInput(&context, url.c_str(), nullptr, &options) < 0) return false;
  const auto closeInput = [&decoder](AVFormatContext** input) { decoder.closeInput(input); };
  const std::unique_ptr<AVFormatContext*, decltype(closeInput)> contextOwner(&context, closeInput);

  // A format picked on the file name alone (random bytes named ".mp3" get a
  // stream of the extension's codec) or on thin evidence proves nothing;
  // real files of every whitelisted format score 50 or more.
  if (context->probe_score < AVPROBE_SCORE_RETRY) return false;

  // The streams as the container header declares them. Finding stream
  // information would decode frames, which costs far more and proves no
  // more than a decoder being available.
  for (unsigned int index = 0; index < context->nb_streams; ++index) {
    const AVCodecParameters* parameters = context->streams[index]->codecpar;
    if (parameters != nullptr && parameters->codec_type == AVMEDIA_TYPE_AUDIO &&
        decoder.findDecoder(parameters->codec_id) != nullptr) {
      return true;
    }
  }
  return false;
}

}  // namespace bramble::audio_probe
