#pragma once

#include <string>
#include <vector>

namespace bramble {

/// One recognised word and when it was said, in seconds from the beginning
/// of the audio.
struct TimedWord {
  double start = 0;
  double end = 0;
  std::string text;

  friend bool operator==(const TimedWord&, const TimedWord&) = default;
};

/// A stretch of speech between two pauses.
struct Segment {
  double start = 0;  // seconds from the beginning of the audio
  double end = 0;
  std::string text;
  /// Its words with their times, where the engine gives them; empty
  /// otherwise.
  std::vector<TimedWord> words;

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
  /// Which engine, and which of its models, made it ("PocketSphinx",
  /// "en-us"); empty when not known.
  std::string engine;
  std::string model;
  /// The language the engine heard, when it was asked to find out ("auto"):
  /// its code, such as "de"; empty otherwise.
  std::string detectedLanguage;

  friend bool operator==(const Transcript&, const Transcript&) = default;
};

}  // namespace bramble
