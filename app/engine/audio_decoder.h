#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/task/task_failure.h"

namespace bramble::app {

/// An audio file opened for decoding, read a little at a time so that a
/// recording of any length costs only a small, fixed amount of memory.
///
/// The file is opened without blocking and must be a regular file; every
/// byte is then read through that one descriptor, so a file swapped for a
/// FIFO, a device or a symbolic link to one fails at once instead of hanging,
/// and no name inside the file (a playlist entry, a concat script) can make
/// the decoder open anything else: only demuxers of audio containers are
/// allowed. Samples come out as one channel (channels mixed down) of signed
/// 16-bit at the sample rate asked for.
class AudioReader {
 public:
  /// Opens `path`, finds its first audio stream and sets up decoding and
  /// resampling to `sampleRate`.
  /// Failures: "AUDIO_MISSING" when nothing is at `path`, "AUDIO_DECODE_FAILED"
  /// when it is not a regular file or not audio in an allowed format.
  [[nodiscard]] static TaskResult<std::unique_ptr<AudioReader>> open(const std::string& path, int sampleRate);

  AudioReader(const AudioReader&) = delete;
  AudioReader& operator=(const AudioReader&) = delete;
  ~AudioReader();

  /// The length the file's header declares, in seconds; 0 when it declares
  /// none. Only a claim: the audio may end sooner.
  double declaredSeconds() const;

  /// Decodes on and appends what came out to `samples` (at most a few
  /// thousand samples a call). False once all audio has been handed out.
  /// Failure: "AUDIO_DECODE_FAILED" when the file ended without a single
  /// decodable frame, or resampling failed.
  [[nodiscard]] TaskResult<bool> read(std::vector<std::int16_t>& samples);

 private:
  struct State;
  explicit AudioReader(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

/// A whole recording in memory, for short clips and tests.
struct DecodedAudio {
  std::vector<std::int16_t> samples;
  int sampleRate = 0;

  double seconds() const { return sampleRate > 0 ? static_cast<double>(samples.size()) / sampleRate : 0; }
};

/// Reads all of `path` with an AudioReader (same failures).
[[nodiscard]] TaskResult<DecodedAudio> decodeAudioFile(const std::string& path, int sampleRate = 16000);

}  // namespace bramble::app
