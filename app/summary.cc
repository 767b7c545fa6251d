/*
 * Summarises a transcript by picking its most typical segments, judged by word counts alone. Each
 * text is split into lower-case tokens, the content words are counted over the whole transcript,
 * and each segment is scored from those counts. The best few segments are then returned unchanged.
 * The stop-word table is the only state kept between calls, and its entries must have the form the
 * tokeniser produces, or they would never match.
 */
#include "app/summary.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>
#include <numeric>
#include <set>

namespace bramble::app {
namespace {

// Function words of English: frequent in every text, so they say nothing
// about what this one is about.
const std::set<std::string_view>& stopWords() {
  // Built once, on the first call, and only read afterwards. The views point at string literals,
  // which live as long as the program.
  static const std::set<std::string_view> words = {
      "a", "about", "above", "after", "again", "against", "all", "also", "am", "an", "and", "any", "are",
      "aren't", "as", "at", "be", "because", "been", "before", "being", "below", "between", "both", "but",
      "by", "can", "can't", "cannot", "could", "couldn't", "did", "didn't", "do", "does", "doesn't", "doing",
      "don't", "down", "during", "each", "even", "ever", "every", "few", "for", "from", "further", "get",
      "got", "had", "hadn't", "has", "hasn't", "have", "haven't", "having", "he", "he'd", "he'll", "he's",
      "her", "here", "here's", "hers", "herself", "him", "himself", "his", "how", "how's", "i", "i'd",
      "i'll", "i'm", "i've", "if", "in", "into", "is", "isn't", "it", "it's", "its", "itself", "just",
      "let's", "like", "made", "make", "many", "may", "me", "might", "mister", "more", "most", "much",
      "must", "mustn't", "my", "myself", "never", "no", "nor", "not", "now", "of", "off", "on", "once",
      "one", "only", "or", "other", "ought", "our", "ours", "ourselves", "out", "over", "own", "rather",
      "really", "said", "same", "say", "says", "shall", "shan't", "she", "she'd", "she'll", "she's",
      "should", "shouldn't", "since", "so", "some", "still", "such", "than", "that", "that's", "the",
      "their", "theirs", "them", "themselves", "then", "there", "there's", "these", "they", "they'd",
      "they'll", "they're", "they've", "this", "those", "though", "through", "to", "too", "under",
      "until", "up", "upon", "us", "very", "was", "wasn't", "we", "we'd", "we'll", "we're", "we've",
      "well", "were", "weren't", "what", "what's", "when", "when's", "where", "where's", "which",
      "while", "who", "who's", "whom", "why", "why's", "will", "with", "without", "won't", "would",
      "wouldn't", "yes", "yet", "you", "you'd", "you'll", "you're", "you've", "your", "yours",
      "yourself", "yourselves", "uh", "um", "oh", "okay", "yeah",
  };
  return words;
}

// The length is in bytes and digits count too: "2024" can score, "42" cannot.
bool isContentWord(std::string_view word) { return word.size() >= 3 && !isStopWord(word); }

}  // namespace

std::vector<std::string> contentTokens(std::string_view text) {
  std::vector<std::string> tokens;
  std::string current;
  // Ends the current token, if there is one. Trailing apostrophes go first, so "dogs'" is stored
  // as "dogs".
  const auto flush = [&] {
    while (!current.empty() && current.back() == '\'') current.pop_back();
    if (!current.empty()) tokens.push_back(std::move(current));
    // A moved-from string has no guaranteed content, so it is emptied before the next token
    // starts.
    current.clear();
  };
  for (const char c : text) {
    // The character functions are undefined for negative values, which a plain char may hold for
    // non-ASCII bytes.
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte)) {
      current += static_cast<char>(std::tolower(byte));
    } else if (c == '\'' && !current.empty()) {
      // Whether the apostrophe is an inner one shows only at the next character, so it is kept for
      // now and `flush` drops it if the word ends here.
      current += c;
    } else {
      flush();
    }
  }
  // The text may end inside a word, with no separator to finish it.
  flush();
  return tokens;
}

bool isStopWord(std::string_view lowerCaseWord) { return stopWords().contains(lowerCaseWord); }

// Works in two passes, because no segment can be scored before the words of all segments are
// counted. The tokens are kept so that the second pass need not split the texts again.
std::vector<double> scoreSegments(const std::vector<Segment>& segments) {
  std::vector<std::vector<std::string>> words;
  std::map<std::string, int, std::less<>> frequency;
  words.reserve(segments.size());
  for (const Segment& segment : segments) {
    words.push_back(contentTokens(segment.text));
    for (const std::string& word : words.back()) {
      if (isContentWord(word)) ++frequency[word];
    }
  }
  std::vector<double> scores;
  scores.reserve(segments.size());
  for (const auto& segmentWords : words) {
    double sum = 0;
    for (const std::string& word : segmentWords) {
      // Repeats add up each time: a word found twice in the transcript, both times in this
      // segment, adds 2 + 2 = 4.
      if (isContentWord(word)) sum += frequency[word];
    }
    // The divisor counts stop words too. The empty case is set apart because 0 / 0 is not a number
    // and would upset the sort in `summarize`.
    scores.push_back(segmentWords.empty() ? 0 : sum / std::sqrt(static_cast<double>(segmentWords.size())));
  }
  return scores;
}

std::size_t summaryLength(std::size_t segmentCount) {
  if (segmentCount == 0) return 0;
  // Rounds a third upwards: 4 segments give 2, 7 give 3, and from 13 on it stays at 5. The result
  // never exceeds the segment count, so `summarize` only ever shortens its list.
  return std::clamp<std::size_t>((segmentCount + 2) / 3, 1, 5);
}

std::vector<Segment> summarize(const std::vector<Segment>& segments) {
  const std::vector<double> scores = scoreSegments(segments);
  // Indexes are sorted instead of segments, so each one's place in the transcript is still known
  // afterwards.
  std::vector<std::size_t> order(segments.size());
  std::iota(order.begin(), order.end(), 0);
  // Stable: among equal scores the earlier segment wins.
  std::ranges::stable_sort(order, [&](std::size_t a, std::size_t b) { return scores[a] > scores[b]; });
  order.resize(summaryLength(segments.size()));
  // Back from score order to transcript order: picks 4, 0, 2 become 0, 2, 4.
  std::ranges::sort(order);
  std::vector<Segment> kept;
  kept.reserve(order.size());
  for (const std::size_t index : order) kept.push_back(segments[index]);
  return kept;
}

}  // namespace bramble::app
