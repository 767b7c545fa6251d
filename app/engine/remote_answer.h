#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/task/transcript.h"

namespace bramble::app {

/// What a speech server heard in one piece of a recording.
struct RemoteAnswer {
  /// In order, with times in seconds from the start of the piece.
  std::vector<Segment> segments;
  /// The language the server says it heard, as a code of the language table
  /// ("de"); empty when it names none or one the table does not know.
  std::string language;
};

/// How far past its piece's end a segment may reach: a server that hears
/// audio in windows of 30 s may end the last segment at its window's end.
inline constexpr double kSegmentOverhangSeconds = 30.0;

/// Reads a server's answer in the "verbose_json" form for a piece
/// `pieceSeconds` long: a JSON object whose "segments" is an array of
/// objects, each with "start" and "end" (seconds) and "text". Failure, one
/// line saying what is wrong: not JSON, no "segments" array, a segment
/// without its times or text, times that are negative, not numbers, go
/// backwards (an end before its start, a start before the one before it)
/// or lie past the piece (more than `kSegmentOverhangSeconds`).
std::expected<RemoteAnswer, std::string> readRemoteAnswer(std::string_view body, double pieceSeconds);

/// The message of a server's error answer, as one line of at most `limit`
/// bytes (cut at a character's boundary, "..." marking the cut): the
/// "error" object's "message", or the "error", "detail" or "message"
/// text of a JSON answer; else the body itself. Each occurrence of `secret`
/// (when not empty) reads "[api key]".
std::string serverMessage(std::string_view body, std::string_view secret, std::size_t limit = 300);

/// A WAV file of 16-bit mono `samples` at `sampleRate`.
std::string wavFile(std::span<const std::int16_t> samples, int sampleRate);

}  // namespace bramble::app
