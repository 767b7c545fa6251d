/*
 * Builds an extractive summary by picking whole segments of a transcript, never rewriting them.
 * Text is split into lower-case tokens, each segment becomes a unit-length vector of word weights,
 * and the sum of all segments stands for the transcript. A greedy loop then picks segments close
 * to that sum but unlike those already picked, until no candidate fits the word budget. Word
 * limits count all tokens, while the weights use content words only.
 */
#include "app/documents/summary.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>
#include <optional>
#include <set>

namespace bramble::app {
namespace {

// Function words of English: frequent in every text, so they say nothing
// about what this one is about.
const std::set<std::string_view>& stopWords() {
  // Entries must be lower case, as contentTokens produces them, or they would never match.
  static const std::set<std::string_view> words = {
      "a",         "about",     "above",      "after",    "again",      "against", "all",     "also",    "am",
      "an",        "and",       "any",        "are",      "aren't",     "as",      "at",      "be",      "because",
      "been",      "before",    "being",      "below",    "between",    "both",    "but",     "by",      "can",
      "can't",     "cannot",    "could",      "couldn't", "did",        "didn't",  "do",      "does",    "doesn't",
      "doing",     "don't",     "down",       "during",   "each",       "even",    "ever",    "every",   "few",
      "for",       "from",      "further",    "get",      "got",        "had",     "hadn't",  "has",     "hasn't",
      "have",      "haven't",   "having",     "he",       "he'd",       "he'll",   "he's",    "her",     "here",
      "here's",    "hers",      "herself",    "him",      "himself",    "his",     "how",     "how's",   "i",
      "i'd",       "i'll",      "i'm",        "i've",     "if",         "in",      "into",    "is",      "isn't",
      "it",        "it's",      "its",        "itself",   "just",       "let's",   "like",    "made",    "make",
      "many",      "may",       "me",         "might",    "mister",     "more",    "most",    "much",    "must",
      "mustn't",   "my",        "myself",     "never",    "no",         "nor",     "not",     "now",     "of",
      "off",       "on",        "once",       "one",      "only",       "or",      "other",   "ought",   "our",
      "ours",      "ourselves", "out",        "over",     "own",        "rather",  "really",  "said",    "same",
      "say",       "says",      "shall",      "shan't",   "she",        "she'd",   "she'll",  "she's",   "should",
      "shouldn't", "since",     "so",         "some",     "still",      "such",    "than",    "that",    "that's",
      "the",       "their",     "theirs",     "them",     "themselves", "then",    "there",   "there's", "these",
      "they",      "they'd",    "they'll",    "they're",  "they've",    "this",    "those",   "though",  "through",
      "to",        "too",       "under",      "until",    "up",         "upon",    "us",      "very",    "was",
      "wasn't",    "we",        "we'd",       "we'll",    "we're",      "we've",   "well",    "were",    "weren't",
      "what",      "what's",    "when",       "when's",   "where",      "where's", "which",   "while",   "who",
      "who's",     "whom",      "why",        "why's",    "will",       "with",    "without", "won't",   "would",
      "wouldn't",  "yes",       "yet",        "you",      "you'd",      "you'll",  "you're",  "you've",  "your",
      "yours",     "yourself",  "yourselves", "uh",       "um",         "oh",      "okay",    "yeah",
  };
  return words;
}

// The length is in bytes and drops short tokens that the list lacks: "go" and "10" are out, "2024"
// is in.
bool isContentWord(std::string_view word) { return word.size() >= 3 && !isStopWord(word); }

}  // namespace

// "Don't feed the dogs'!" gives don't, feed, the, dogs. An apostrophe is kept only after a letter
// or digit has begun a token, and flush strips trailing ones, so quotation marks do not stick to
// words.
std::vector<std::string> contentTokens(std::string_view text) {
  std::vector<std::string> tokens;
  std::string current;
  const auto flush = [&] {
    while (!current.empty() && current.back() == '\'') current.pop_back();
    if (!current.empty()) tokens.push_back(std::move(current));
    // A moved-from string has unspecified content, so it is cleared before the next token starts.
    current.clear();
  };
  for (const char c : text) {
    // The character functions are undefined for negative values, which a plain char can hold for
    // non-ASCII bytes.
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte)) {
      current += static_cast<char>(std::tolower(byte));
    } else if (c == '\'' && !current.empty()) {
      current += c;
    } else {
      flush();
    }
  }
  flush();
  return tokens;
}

bool isStopWord(std::string_view lowerCaseWord) { return stopWords().contains(lowerCaseWord); }

namespace {

/// A segment as weighted content words: TF-IDF over the transcript's
/// segments, scaled to unit length.
using WordWeights = std::map<std::string, double, std::less<>>;

// A plain dot product, which equals the cosine only because both arguments have been through
// normalize. Weights are not negative, so the result runs from 0 (no shared word) to about 1.
// Walking the smaller map saves lookups.
double cosine(const WordWeights& a, const WordWeights& b) {
  const WordWeights& small = a.size() <= b.size() ? a : b;
  const WordWeights& large = a.size() <= b.size() ? b : a;
  double sum = 0;
  for (const auto& [word, weight] : small) {
    if (const auto found = large.find(word); found != large.end()) sum += weight * found->second;
  }
  return sum;
}

// Weights 3 and 4 have length 5 and become 0.6 and 0.8. An empty map stays as it is, which avoids
// a division by zero.
void normalize(WordWeights& weights) {
  double norm = 0;
  for (const auto& [word, weight] : weights) norm += weight * weight;
  if (norm <= 0) return;
  norm = std::sqrt(norm);
  for (auto& [word, weight] : weights) weight /= norm;
}

// Maximal marginal relevance: how much a candidate's closeness to the whole
// counts against its closeness to what is already chosen.
constexpr double kRelevanceWeight = 0.7;
// Segments at least this alike say the same thing: only one of them is kept.
constexpr double kDuplicateSimilarity = 0.6;
// The share of the transcript's words a summary may hold.
constexpr double kLargestShare = 0.2;

}  // namespace

std::vector<std::size_t> chooseSummarySegments(const std::vector<Segment>& segments) {
  const std::size_t count = segments.size();
  std::vector<std::vector<std::string>> words(count);
  std::map<std::string, int, std::less<>> segmentsWith;
  std::size_t totalWords = 0;
  for (std::size_t i = 0; i < count; ++i) {
    words[i] = contentTokens(segments[i].text);
    totalWords += words[i].size();
    // Counts a word once per segment however often it is repeated there. The views point into
    // words[i], which no longer changes.
    std::set<std::string_view> seen;
    for (const std::string& word : words[i]) {
      if (isContentWord(word) && seen.insert(word).second) ++segmentsWith[word];
    }
  }
  // Rounded down: 104 words allow 20. Below 25 words the budget is under the five-word minimum, so
  // nothing can be chosen.
  const auto budget = static_cast<std::size_t>(kLargestShare * static_cast<double>(totalWords));

  // Each segment's weights, and the whole transcript's as their sum.
  std::vector<WordWeights> weights(count);
  WordWeights whole;
  for (std::size_t i = 0; i < count; ++i) {
    for (const std::string& word : words[i]) {
      if (!isContentWord(word)) continue;
      // Smoothed: a word in every segment still counts a little.
      const double rarity = std::log(1.0 + static_cast<double>(count) / segmentsWith[word]);
      // Added once per occurrence, so repeats raise the weight. With 10 segments, a word found in
      // 2 of them adds ln 6, about 1.79, and one found in all 10 adds ln 2, about 0.69.
      weights[i][word] += rarity;
      whole[word] += rarity;
    }
    // Scaled only after the raw weights went into the whole, where longer segments therefore count
    // for more.
    normalize(weights[i]);
  }
  normalize(whole);

  std::vector<std::size_t> candidates;
  for (std::size_t i = 0; i < count; ++i) {
    // A segment made up of stop words has no weights and so nothing to compare; one longer than
    // the budget could never fit.
    if (words[i].size() >= kSummaryMinimumWords && words[i].size() <= budget && !weights[i].empty()) {
      candidates.push_back(i);
    }
  }
  std::vector<double> relevance(count, 0);
  for (const std::size_t i : candidates) relevance[i] = cosine(weights[i], whole);

  std::vector<std::size_t> chosen;
  std::size_t used = 0;
  for (;;) {
    std::optional<std::size_t> best;
    double bestScore = 0;
    for (const std::size_t i : candidates) {
      // Skips rather than stops, since a shorter segment may still fit: with 12 of 20 words used,
      // one of 9 is passed over and one of 8 is not.
      if (used + words[i].size() > budget) continue;
      if (std::ranges::find(chosen, i) != chosen.end()) continue;
      double redundancy = 0;
      for (const std::size_t j : chosen) redundancy = std::max(redundancy, cosine(weights[i], weights[j]));
      if (redundancy >= kDuplicateSimilarity) continue;
      // Relevance 0.5 and redundancy 0.2 score 0.35 - 0.06 = 0.29. In the first round redundancy
      // is 0, so relevance alone decides.
      const double score = kRelevanceWeight * relevance[i] - (1 - kRelevanceWeight) * redundancy;
      // Strictly better only: among equals the earlier segment wins.
      if (!best || score > bestScore) {
        best = i;
        bestScore = score;
      }
    }
    if (!best) break;
    chosen.push_back(*best);
    used += words[*best].size();
  }
  // Picked by score, returned in transcript order.
  std::ranges::sort(chosen);
  return chosen;
}

Transcript summarize(const Transcript& transcript) {
  // The values are matched by position, so a change to the order of Transcript's fields must be
  // repeated here.
  Transcript summary{transcript.sourcePath, transcript.language, transcript.duration,        {}, {},
                     transcript.engine,     transcript.model,    transcript.detectedLanguage};
  for (const std::size_t index : chooseSummarySegments(transcript.segments)) {
    summary.segments.push_back(transcript.segments[index]);
  }
  // Set only if there were segments to choose from; a transcript without any does not get this
  // note.
  if (summary.segments.empty() && !transcript.segments.empty()) summary.note = kTooShortToSummarize;
  return summary;
}

}  // namespace bramble::app
