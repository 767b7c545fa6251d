#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "app/transcript.h"

namespace bramble::app {

/// The words of `text` in lower case: runs of ASCII letters, digits and
/// inner apostrophes ("don't"); everything else separates.
std::vector<std::string> contentTokens(std::string_view text);

/// True for the common function words that say nothing about the topic
/// ("the", "and", "was", ...).
bool isStopWord(std::string_view lowerCaseWord);

/// Each segment's score: the summed transcript-wide frequency of its content
/// words (not stop words, at least three letters), divided by the square
/// root of its word count, so that long segments are not favoured just for
/// being long. A segment without content words scores 0.
std::vector<double> scoreSegments(const std::vector<Segment>& segments);

/// How many segments a summary keeps: about a third, at least one, at most
/// five.
std::size_t summaryLength(std::size_t segmentCount);

/// An extractive summary: the best-scoring segments, kept in their original
/// order (ties go to the earlier segment). Empty for an empty transcript.
std::vector<Segment> summarize(const std::vector<Segment>& segments);

}  // namespace bramble::app
