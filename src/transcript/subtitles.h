#pragma once

#include <string>
#include <vector>

#include "transcript/transcript.h"

namespace bramble {

/// The longest subtitle line, in characters (code points), and the lines a
/// cue shows at most: what a viewer reads at a glance.
inline constexpr std::size_t kSubtitleLineLength = 42;
inline constexpr std::size_t kSubtitleLinesPerCue = 2;

/// One subtitle: when it shows, in milliseconds from the start of the
/// audio, and its one or two lines.
struct SubtitleCue {
  long long startMs = 0;
  long long endMs = 0;
  std::vector<std::string> lines;

  friend bool operator==(const SubtitleCue&, const SubtitleCue&) = default;
};

/// The transcript cut into cues, in order:
/// - a segment's text is split between words into cues of at most two lines
///   of at most `kSubtitleLineLength` characters, the two lines as even as
///   the words allow; a longer word is cut into pieces that fit;
/// - a cue spans its words' times where the segment has them, else its
///   share of the segment's time by length of text;
/// - a cue that would end at or before its start (a zero-length segment)
///   shows for one second, or until the next cue starts if that is sooner;
/// - segments without text give no cue.
std::vector<SubtitleCue> subtitleCues(const Transcript& transcript);

/// SubRip: numbered cues from 1, "HH:MM:SS,mmm --> HH:MM:SS,mmm", a blank
/// line after each. Text that would read as a timing arrow ("-->") is
/// written "->".
std::string renderSubRip(const Transcript& transcript);

/// WebVTT: the "WEBVTT" header, then the cues as in SubRip with "." before
/// the milliseconds; "&", "<" and ">" are written as character references.
std::string renderWebVtt(const Transcript& transcript);

}  // namespace bramble
