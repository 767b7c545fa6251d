#pragma once

#include <string>

/// Header readers for the most common audio files, so that checking them
/// loads no library. Each reads a bounded number of bytes, whatever the length
/// of the audio, and answers only for its own format.
namespace bramble::audio_probe {

/// What a file's header says about the file.
enum class HeaderVerdict {
  /// Not a file of this reader's format: other readers must decide.
  otherFormat,
  /// Audio in a form every decoder plays, with a channel count and a sample
  /// rate.
  plainAudio,
  /// A file of this format whose header does not show plain audio (another
  /// codec, a missing or damaged part): only a decoder can tell.
  needsDecoder,
};

/// RIFF/WAVE: plain when a "fmt " chunk with PCM, IEEE float, A-law or mu-law
/// samples, channels and a sample rate comes before the "data" chunk.
HeaderVerdict inspectWaveHeader(const std::string& path);

/// ISO base media (M4A, MP4; starts with an "ftyp" box): plain when the first
/// sound track's sample description is AAC ("mp4a") or ALAC ("alac") with
/// channels and a sample rate. Only box headers and that one description are
/// read: the sample tables and the media data are stepped over.
HeaderVerdict inspectMp4Header(const std::string& path);

}  // namespace bramble::audio_probe
