#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/task_failure.h"

namespace bramble::app {

/// The sample rate the recogniser works at.
inline constexpr int kRecognitionSampleRate = 16000;

/// Audio as the recogniser takes it: 16 kHz, one channel, signed 16-bit.
struct DecodedAudio {
  std::vector<std::int16_t> samples;

  double seconds() const { return static_cast<double>(samples.size()) / kRecognitionSampleRate; }
};

/// Decodes the audio file at `path` (its first audio stream) and resamples it
/// to 16 kHz mono, mixing channels down. Reads the local file only: no other
/// protocol, and only demuxers of audio containers, so a playlist or concat
/// script cannot make it open other files or URLs.
/// Failures: "AUDIO_MISSING" when nothing is at `path`, "AUDIO_DECODE_FAILED"
/// when it is not decodable audio (or holds no sound at all).
[[nodiscard]] TaskResult<DecodedAudio> decodeAudioFile(const std::string& path);

}  // namespace bramble::app
