#pragma once

#include <string>
#include <vector>

namespace bramble::app {

/// A stretch of speech between two pauses.
struct Segment {
  double start = 0;  // seconds from the beginning of the audio
  double end = 0;
  std::string text;

  friend bool operator==(const Segment&, const Segment&) = default;
};

/// What recognition made of one recording, with what the outputs show about it.
struct Transcript {
  std::string sourcePath;
  std::string language;  // the model's language tag, e.g. "en-US"
  double duration = 0;   // seconds of audio
  std::vector<Segment> segments;
  /// Shown in place of the segments when there are none ("No speech was
  /// recognised." when empty).
  std::string note;
};

}  // namespace bramble::app
