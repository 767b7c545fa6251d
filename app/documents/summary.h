#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "app/task/transcript.h"

namespace bramble::app {

/// The words of `text` in lower case: runs of ASCII letters, digits and
/// inner apostrophes ("don't"); everything else separates.
std::vector<std::string> contentTokens(std::string_view text);

/// True for the common function words that say nothing about the topic
/// ("the", "and", "was", ...).
bool isStopWord(std::string_view lowerCaseWord);

/// Segments shorter than this many words are never part of a summary: a
/// lone "third" or "yes" says nothing on its own.
inline constexpr std::size_t kSummaryMinimumWords = 5;

/// The note of a summary that has nothing to show.
inline constexpr const char* kTooShortToSummarize = "The transcript is too short to summarise.";

/// The segments an extractive summary keeps, as indices in order of
/// occurrence. Each segment is weighed by how close its content words
/// (TF-IDF over the segments) come to those of the whole transcript; they are
/// picked best first with maximal marginal relevance, so that a segment much
/// like one already picked (a repeated passage) is never picked too. Together
/// they hold at most a fifth of the transcript's words, so never all of it;
/// none has fewer than `kSummaryMinimumWords` words. Empty when the
/// transcript is too short for that.
std::vector<std::size_t> chooseSummarySegments(const std::vector<Segment>& segments);

/// The summary of `transcript`: its source, language and duration with the
/// chosen segments, or, when none can be chosen, a note that says why ("No
/// speech was recognised." or `kTooShortToSummarize`) in their place.
Transcript summarize(const Transcript& transcript);

}  // namespace bramble::app
