#pragma once

#include <string>

namespace bramble::audio_probe {

/// What the header of a RIFF/WAVE file says about the file.
enum class WaveVerdict {
  /// Not a RIFF/WAVE file: other readers must decide.
  notWave,
  /// A "fmt " chunk with uncompressed PCM, IEEE float, A-law or mu-law
  /// samples, a channel count and a sample rate, followed by a "data" chunk.
  plainAudio,
  /// A RIFF/WAVE file whose header is not plain audio (a compressed codec, a
  /// missing or damaged chunk): only a decoder can tell whether it plays.
  needsDecoder,
};

/// Reads the RIFF chunk headers of the file at `path` (at most a few hundred
/// bytes, whatever the length of the audio). A file that cannot be opened
/// or read is `notWave`.
WaveVerdict inspectWaveHeader(const std::string& path);

}  // namespace bramble::audio_probe
