#pragma once

// What counts as audio the worker transcribes: the one list of container
// formats and codecs, and the sane range of stream parameters, shared by the
// tool's check at enqueue and the worker's decoder. If the two drifted apart,
// a file accepted at enqueue would fail later in the worker.
//
// Needs only the decoder library's headers: nothing here calls into it, so
// the tool (which loads the library on demand) and the worker (which links
// it) share it alike.

#include <cstdint>  // the library's headers need its constant macros in C++

extern "C" {
#include <libavcodec/codec_id.h>
#include <libavformat/avformat.h>
}

namespace bramble::audio_formats {

/// The demuxers of the accepted audio containers, as the decoder library's
/// "format_whitelist" option takes them. Playlist, concat and image-sequence
/// demuxers are left out on purpose: they open further files named inside
/// the input. "mov" is the MP4/M4A/3GP demuxer, "matroska" also reads WebM,
/// "aac" is ADTS.
inline constexpr const char* kFormatWhitelist = "wav,w64,aiff,caf,mp3,mov,flac,ogg,matroska,aac";

/// Whether streams of this codec are transcribed.
bool isAcceptedCodec(AVCodecID codec);

/// The sane ranges: the resampler takes at most 64 channels, and no real
/// recording has fewer than 1,000 or more than 768,000 samples a second.
inline constexpr int kMaxChannels = 64;
inline constexpr int kMinSampleRate = 1000;
inline constexpr int kMaxSampleRate = 768000;
bool isSaneChannelCount(int channels);
bool isSaneSampleRate(int sampleRate);

/// The index of the stream to transcribe: the first audio stream with an
/// accepted codec whose declared channel count and sample rate are sane (a
/// value not yet known, 0, passes: some containers tell it only from the
/// first packets). -1 when there is none.
int chooseAudioStream(const AVFormatContext& format);

/// Whether a RIFF/WAVE "fmt " chunk describes samples the decoder plays:
/// the format tag (the sub-format's, for WAVE_FORMAT_EXTENSIBLE), the bits
/// per sample, the channel count and the sample rate.
bool isPlainWaveFormat(unsigned formatTag, unsigned bitsPerSample, unsigned channels, unsigned long sampleRate);

}  // namespace bramble::audio_formats
