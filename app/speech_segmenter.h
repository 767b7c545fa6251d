#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace bramble::app {

/// A stretch of audio that holds speech: sample offsets, `end` exclusive.
struct SpeechSpan {
  std::size_t begin = 0;
  std::size_t end = 0;

  friend bool operator==(const SpeechSpan&, const SpeechSpan&) = default;
};

/// How the audio is cut at pauses. Times in seconds.
struct SegmenterSettings {
  int sampleRate = 16000;
  /// Quiet this long ends a stretch of speech.
  double minimumPause = 0.4;
  /// Less voiced time than this is a click or a breath, not speech.
  double minimumSpeech = 0.15;
  /// Quiet kept before and after each stretch, so that soft word onsets and
  /// endings are not cut off.
  double padding = 0.2;
  /// Longer stretches are cut at their quietest moment: one utterance must
  /// stay small enough for the recogniser's search.
  double maximumSpan = 30.0;
};

/// Finds the stretches of speech in 16-bit mono audio by frame energy. The
/// speech threshold sits between the recording's own noise floor and its
/// speech level, so it follows the recording level. Returned spans are in
/// order and never overlap; audio without any sound above the floor gives
/// none.
std::vector<SpeechSpan> findSpeech(std::span<const std::int16_t> samples,
                                   const SegmenterSettings& settings = {});

}  // namespace bramble::app
