#include "audio/audio_formats.h"

#include <algorithm>
#include <array>

namespace bramble::audio_formats {
namespace {

/// Codecs found in the accepted containers besides the plain sample formats.
constexpr std::array kCompressedCodecs = {
    AV_CODEC_ID_MP1,    AV_CODEC_ID_MP2,   AV_CODEC_ID_MP3,    AV_CODEC_ID_AAC,    AV_CODEC_ID_AAC_LATM,
    AV_CODEC_ID_ALAC,   AV_CODEC_ID_FLAC,  AV_CODEC_ID_VORBIS, AV_CODEC_ID_OPUS,   AV_CODEC_ID_SPEEX,
    AV_CODEC_ID_AC3,    AV_CODEC_ID_EAC3,  AV_CODEC_ID_AMR_NB, AV_CODEC_ID_AMR_WB, AV_CODEC_ID_GSM,
    AV_CODEC_ID_GSM_MS, AV_CODEC_ID_MACE3, AV_CODEC_ID_MACE6,  AV_CODEC_ID_QDM2,
};

constexpr unsigned kWavePcm = 0x0001;
constexpr unsigned kWaveIeeeFloat = 0x0003;
constexpr unsigned kWaveALaw = 0x0006;
constexpr unsigned kWaveMuLaw = 0x0007;

}  // namespace

bool isAcceptedCodec(AVCodecID codec) {
  // The plain sample formats and the ADPCM family form two ranges of the
  // codec identifiers, just below AMR.
  if (codec >= AV_CODEC_ID_PCM_S16LE && codec < AV_CODEC_ID_AMR_NB) return true;
  return std::ranges::find(kCompressedCodecs, codec) != kCompressedCodecs.end();
}

bool isSaneChannelCount(int channels) { return channels >= 1 && channels <= kMaxChannels; }

bool isSaneSampleRate(int sampleRate) { return sampleRate >= kMinSampleRate && sampleRate <= kMaxSampleRate; }

int chooseAudioStream(const AVFormatContext& format) {
  for (unsigned index = 0; index < format.nb_streams; ++index) {
    const AVCodecParameters* parameters = format.streams[index]->codecpar;
    if (parameters == nullptr || parameters->codec_type != AVMEDIA_TYPE_AUDIO) continue;
    if (!isAcceptedCodec(parameters->codec_id)) continue;
    const int channels = parameters->ch_layout.nb_channels;
    if (channels != 0 && !isSaneChannelCount(channels)) continue;
    if (parameters->sample_rate != 0 && !isSaneSampleRate(parameters->sample_rate)) continue;
    return static_cast<int>(index);
  }
  return -1;
}

bool isPlainWaveFormat(unsigned formatTag, unsigned bitsPerSample, unsigned channels, unsigned long sampleRate) {
  if (channels < 1 || channels > kMaxChannels || sampleRate < static_cast<unsigned long>(kMinSampleRate) ||
      sampleRate > static_cast<unsigned long>(kMaxSampleRate)) {
    return false;
  }
  // The decoder rounds the bits up to whole bytes; it has integer samples of
  // 1, 2, 3, 4 and 8 bytes, floats of 4 and 8, and the companded forms of 1.
  const unsigned bytes = (bitsPerSample + 7) / 8;
  switch (formatTag) {
    case kWavePcm:
      return bitsPerSample > 0 && (bytes <= 4 || bytes == 8);
    case kWaveIeeeFloat:
      return bitsPerSample == 32 || bitsPerSample == 64;
    case kWaveALaw:
    case kWaveMuLaw:
      return bitsPerSample == 8;
    default:
      return false;
  }
}

}  // namespace bramble::audio_formats
