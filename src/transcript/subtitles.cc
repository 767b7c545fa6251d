#include "transcript/subtitles.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <limits>
#include <optional>
#include <string_view>

#include "base/decimal.h"
#include "base/one_line.h"

namespace bramble {
namespace {

/// The latest time both formats write with two-digit hours.
constexpr long long kLatestMs = ((99LL * 60 + 59) * 60 + 59) * 1000 + 999;
/// How long a cue without a length of its own shows, unless the next one
/// starts sooner.
constexpr double kShortCueSeconds = 1.0;
constexpr long long kShortCueMs = 1000;

/// Characters as a viewer counts them, near enough: code points.
std::size_t characters(std::string_view text) {
  return static_cast<std::size_t>(
      std::ranges::count_if(text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

/// `word` in pieces of at most a line's length, cut between code points.
std::vector<std::string> cutToLineLength(std::string_view word) {
  std::vector<std::string> pieces;
  std::string piece;
  std::size_t count = 0;
  for (const char c : word) {
    const bool starts = (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    if (starts && count == kSubtitleLineLength) {
      pieces.push_back(std::move(piece));
      piece.clear();
      count = 0;
    }
    piece += c;
    if (starts) ++count;
  }
  if (!piece.empty()) pieces.push_back(std::move(piece));
  return pieces;
}

std::vector<std::string> wordsOf(std::string_view line) {
  std::vector<std::string> words;
  while (!line.empty()) {
    const std::size_t space = line.find(' ');
    if (space != 0) words.emplace_back(line.substr(0, space));
    if (space == std::string_view::npos) break;
    line.remove_prefix(space + 1);
  }
  return words;
}

double finiteOrZero(double seconds) { return std::isfinite(seconds) && seconds > 0 ? seconds : 0; }

/// A piece of text that never breaks across lines, with its time.
struct Piece {
  std::string text;
  std::size_t length = 0;
  double start = 0;
  double end = 0;
};

/// Spreads `parts` over [start, end] by their share of the characters (and
/// the space after each).
void spread(std::vector<Piece>& out, const std::vector<std::string>& parts, double start, double end) {
  std::size_t total = 0;
  for (const std::string& part : parts) total += characters(part) + 1;
  std::size_t before = 0;
  for (const std::string& part : parts) {
    const std::size_t length = characters(part);
    const double from = start + (end - start) * static_cast<double>(before) / static_cast<double>(total);
    before += length + 1;
    const double to = start + (end - start) * static_cast<double>(before) / static_cast<double>(total);
    out.push_back({part, length, from, to});
  }
}

/// The segment's text in pieces, each timed by its word where the engine
/// gave word times for exactly these words, else by its share of the
/// segment. `nextStart` is when the next segment starts, if it does.
std::vector<Piece> piecesOf(const Segment& segment, std::optional<double> nextStart) {
  const std::vector<std::string> words = wordsOf(oneLine(segment.text));
  const double start = finiteOrZero(segment.start);
  double end = finiteOrZero(segment.end);
  const bool lengthless = end <= start;
  if (lengthless)
    end = nextStart && *nextStart > start ? std::min(start + kShortCueSeconds, *nextStart) : start + kShortCueSeconds;
  bool timed = !lengthless && segment.words.size() == words.size();
  for (std::size_t i = 0; timed && i < words.size(); ++i) timed = oneLine(segment.words[i].text) == words[i];

  std::vector<Piece> pieces;
  if (!timed) {
    std::vector<std::string> parts;
    for (const std::string& word : words) std::ranges::move(cutToLineLength(word), std::back_inserter(parts));
    spread(pieces, parts, start, end);
    return pieces;
  }
  for (std::size_t i = 0; i < words.size(); ++i) {
    const double from = finiteOrZero(segment.words[i].start);
    spread(pieces, cutToLineLength(words[i]), from, std::max(from, finiteOrZero(segment.words[i].end)));
  }
  return pieces;
}

/// Lines of pieces [first, last) joined by spaces.
class PieceRun {
 public:
  explicit PieceRun(const std::vector<Piece>& pieces) : pieces_(pieces), before_(pieces.size() + 1, 0) {
    for (std::size_t i = 0; i < pieces.size(); ++i) before_[i + 1] = before_[i] + pieces[i].length;
  }

  std::size_t length(std::size_t first, std::size_t last) const {
    return before_[last] - before_[first] + (last - first - 1);
  }

  /// Where the second line of [first, last) starts: the break that keeps
  /// the longer line shortest; `last` when one line holds it all, none when
  /// two lines cannot.
  std::optional<std::size_t> lineBreak(std::size_t first, std::size_t last) const {
    if (length(first, last) <= kSubtitleLineLength) return last;
    std::optional<std::size_t> best;
    std::size_t bestLonger = std::numeric_limits<std::size_t>::max();
    for (std::size_t at = first + 1; at < last; ++at) {
      const std::size_t longer = std::max(length(first, at), length(at, last));
      if (longer <= kSubtitleLineLength && longer < bestLonger) {
        best = at;
        bestLonger = longer;
      }
    }
    return best;
  }

  std::string join(std::size_t first, std::size_t last) const {
    std::string line;
    for (std::size_t i = first; i < last; ++i) {
      if (i > first) line += ' ';
      line += pieces_[i].text;
    }
    return line;
  }

 private:
  const std::vector<Piece>& pieces_;
  std::vector<std::size_t> before_;
};

long long milliseconds(double seconds) {
  if (!(seconds > 0)) return 0;
  if (seconds * 1000 >= static_cast<double>(kLatestMs)) return kLatestMs;
  return roundToWhole(seconds * 1000);
}

void appendCues(std::vector<SubtitleCue>& cues, const std::vector<Piece>& pieces) {
  static_assert(kSubtitleLinesPerCue == 2, "cues are laid out in two lines");
  const PieceRun run(pieces);
  for (std::size_t first = 0; first < pieces.size();) {
    std::size_t last = first + 1;
    while (last < pieces.size() && run.lineBreak(first, last + 1)) ++last;
    const std::size_t split = *run.lineBreak(first, last);
    SubtitleCue cue{milliseconds(pieces[first].start), milliseconds(pieces[last - 1].end), {run.join(first, split)}};
    if (split < last) cue.lines.push_back(run.join(split, last));
    cues.push_back(std::move(cue));
    first = last;
  }
}

std::string clockTime(long long ms, char beforeMilliseconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld%c%03lld", ms / 3'600'000, ms / 60'000 % 60, ms / 1000 % 60,
                beforeMilliseconds, ms % 1000);
  return text;
}

std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

/// SubRip has no escapes: an arrow in the text is shortened until none is
/// left ("--->" becomes "->").
std::string subRipText(const std::string& line) {
  std::string text = line;
  for (std::size_t at = text.find("-->"); at != std::string::npos; at = text.find("-->")) text.erase(at, 1);
  return text;
}

std::string webVttText(const std::string& line) {
  return replaceAll(replaceAll(replaceAll(line, "&", "&amp;"), "<", "&lt;"), ">", "&gt;");
}

std::string renderCues(const std::vector<SubtitleCue>& cues, char beforeMilliseconds,
                       std::string (*text)(const std::string&)) {
  std::string out;
  for (std::size_t i = 0; i < cues.size(); ++i) {
    out += std::to_string(i + 1) + "\n";
    out +=
        clockTime(cues[i].startMs, beforeMilliseconds) + " --> " + clockTime(cues[i].endMs, beforeMilliseconds) + "\n";
    for (const std::string& line : cues[i].lines) out += text(line) + "\n";
    out += "\n";
  }
  return out;
}

}  // namespace

std::vector<SubtitleCue> subtitleCues(const Transcript& transcript) {
  std::vector<SubtitleCue> cues;
  const auto& segments = transcript.segments;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    std::optional<double> nextStart;
    if (i + 1 < segments.size()) nextStart = finiteOrZero(segments[i + 1].start);
    appendCues(cues, piecesOf(segments[i], nextStart));
  }
  // What rounding to milliseconds left without a length.
  for (std::size_t i = 0; i < cues.size(); ++i) {
    SubtitleCue& cue = cues[i];
    if (cue.endMs > cue.startMs) continue;
    cue.startMs = std::min(cue.startMs, kLatestMs - 1);
    cue.endMs = std::min(cue.startMs + kShortCueMs, kLatestMs);
    for (std::size_t next = i + 1; next < cues.size(); ++next) {
      if (cues[next].startMs > cue.startMs) {
        cue.endMs = std::min(cue.endMs, cues[next].startMs);
        break;
      }
    }
  }
  return cues;
}

std::string renderSubRip(const Transcript& transcript) { return renderCues(subtitleCues(transcript), ',', subRipText); }

std::string renderWebVtt(const Transcript& transcript) {
  return "WEBVTT\n\n" + renderCues(subtitleCues(transcript), '.', webVttText);
}

}  // namespace bramble
