#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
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
  /// stay small enough for the recogniser's search, and short enough that a
  /// task hears a request to stop within a few seconds.
  double maximumSpan = 15.0;
};

/// Finds the stretches of speech in 16-bit mono audio by frame energy. The
/// speech threshold sits between the recording's own noise floor and its
/// speech level, so it follows the recording level; a single short
/// utterance in a long silence sets the speech level too. Stretches of
/// noise (hiss, static: most frames cross zero more often than voiced
/// speech does) are not speech. Returned spans are in order and never
/// overlap; audio without any sound above the floor gives none.
std::vector<SpeechSpan> findSpeech(std::span<const std::int16_t> samples, const SegmenterSettings& settings = {});

/// One stretch of speech cut from a longer recording.
struct Utterance {
  std::size_t begin = 0;  // sample offset in the whole recording
  std::vector<std::int16_t> samples;
};

/// Cuts a recording into utterances as it arrives, holding only a window of
/// it at a time (a minute or so), so that memory does not grow with the
/// recording's length. Within a window it cuts as `findSpeech` does; a
/// recording no longer than one window is cut exactly as `findSpeech` would
/// cut it whole. Where the cuts fall depends on the samples alone, never on
/// how they were handed in.
class SpeechStream {
 public:
  explicit SpeechStream(const SegmenterSettings& settings = {});

  /// Adds the next samples of the recording.
  void add(std::span<const std::int16_t> samples);
  /// Marks the end of the recording: what is left is cut too.
  void finish();
  /// The next finished utterance, in order, if one is ready.
  [[nodiscard]] bool next(Utterance& out);
  /// Samples from the start of the recording that are cut and done with:
  /// what the utterances taken so far cover, and the pauses between them.
  std::size_t handedOut() const { return ready_.empty() ? bufferStart_ : ready_.front().begin; }

 private:
  void cut(bool atEnd);

  SegmenterSettings settings_;
  std::size_t window_;
  std::size_t margin_;
  std::vector<std::int16_t> buffer_;
  std::size_t bufferStart_ = 0;  // offset of buffer_[0] in the recording
  std::deque<Utterance> ready_;
};

}  // namespace bramble::app
