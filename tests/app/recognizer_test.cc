/*
 * Checks PocketSphinx recognition on recorded speech: which words come out, at what times, and
 * that a recogniser carries nothing over from one recording to the next. The Recognition tests
 * share one recogniser, so each depends on the others leaving no trace in it. They decode clips
 * and either cut them with findSpeech or hand recognize the samples as one utterance. The
 * determinism test loads recognisers of its own and compares finished documents instead, with
 * other recordings run before and beside the one under test.
 */
#include "app/engine/pocketsphinx_recognizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "app/documents/summary.h"
#include "app/documents/transcript_document.h"
#include "app/engine/audio_decoder.h"
#include "app/engine/speech_segmenter.h"
#include "app/engine/transcription.h"
#include "app_test_support.h"
#include "support/process_runner.h"
#include "wav_fixture.h"

namespace bramble::app {
namespace {

// A bracketed number is cut only when a word stands before it: "read(2)" gives "read", but "(2)"
// comes back as it is. Markers give an empty string.
TEST(DisplayWord, DropsMarkersAndAlternativePronunciationMarks) {
  const std::pair<const char*, const char*> cases[] = {
      {"read(2)", "read"}, {"it's", "it's"}, {"<sil>", ""},  {"<s>", ""}, {"</s>", ""},
      {"[NOISE]", ""},     {"++UM++", ""},   {"(2)", "(2)"}, {"", ""},    {"mr", "mr"},
  };
  for (const auto& [word, shown] : cases) EXPECT_EQ(displayWord(word), shown) << word;
}

/// One recogniser for the whole suite: loading takes about a second.
class Recognition : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto model = engine().modelFor("en-US");
    ASSERT_TRUE(model);
    auto loaded = engine().load(*model);
    ASSERT_TRUE(loaded) << loaded.error().detail;
    recognizer = std::move(*loaded);
  }
  // Frees the recogniser while the engine that made it still exists: the engine is a
  // function-local static and lasts until the program exits.
  static void TearDownTestSuite() { recognizer.reset(); }

  static const PocketSphinxEngine& engine() {
    static const PocketSphinxEngine engine(BRAMBLE_SPEECH_MODEL_DIR);
    return engine;
  }

  // The default argument is evaluated at each call, so it finds the recogniser SetUpTestSuite
  // loaded. Checks here are EXPECT, not ASSERT, because ASSERT can only return from a void
  // function; a failed span is reported and skipped.
  static std::vector<Segment> transcribe(const std::string& clip, Recognizer& with = *recognizer) {
    auto audio = decodeAudioFile(testing::librivoxClip(clip), engine().sampleRate());
    EXPECT_TRUE(audio);
    if (!audio) return {};
    std::vector<Segment> segments;
    for (const SpeechSpan& span : findSpeech(audio->samples)) {
      auto heard = with.recognize(std::span(audio->samples).subspan(span.begin, span.end - span.begin),
                                  [](double) { return true; });
      // Two layers: the outer one is empty on a failure, the inner one when the search was told to
      // stop. The callback above never stops it, so both must hold a value.
      EXPECT_TRUE(heard && *heard);
      if (!heard || !*heard) continue;
      // recognize counts time from the start of the span it was given. At 16000 samples a second,
      // a span beginning at sample 8000 moves its segments 0.5 s later. Word times are left out,
      // so comparisons of these results cover start, end and text.
      const double offset = static_cast<double>(span.begin) / engine().sampleRate();
      for (const Segment& segment : **heard) {
        segments.push_back(Segment{segment.start + offset, segment.end + offset, segment.text, {}});
      }
    }
    return segments;
  }

  static std::string text(const std::vector<Segment>& segments) {
    std::string all;
    for (const Segment& segment : segments) all += (all.empty() ? "" : " ") + segment.text;
    return all;
  }

  static inline std::unique_ptr<Recognizer> recognizer;
};

TEST_F(Recognition, HearsTheWordsWithTimesInsideTheRecording) {
  const auto segments = transcribe("0880");  // "he was not an ill disposed young man"
  ASSERT_FALSE(segments.empty());
  const std::string words = text(segments);
  EXPECT_NE(words.find("he was not"), std::string::npos) << words;
  EXPECT_NE(words.find("young man"), std::string::npos) << words;
  double previousEnd = 0;
  for (const Segment& segment : segments) {
    // Segments must come in order without overlapping, also across spans, which holds only if the
    // offsets were added correctly.
    EXPECT_GE(segment.start, previousEnd);
    EXPECT_LT(segment.start, segment.end);
    previousEnd = segment.end;
  }
  EXPECT_LE(previousEnd, 2.99 + 0.01);
}

TEST_F(Recognition, OneTaskLeavesNoTraceInTheNext) {
  // The same recogniser serves task after task: a recording must come out
  // the same whatever came before it.
  const auto first = transcribe("0930");
  // The result is dropped: this run only gives the shared recogniser something else to hear in
  // between.
  transcribe("0870");
  EXPECT_EQ(transcribe("0930"), first);
}

/// 15 s of talk without a pause (the clips joined), starting inside a word:
/// as long as an utterance gets.
std::vector<std::int16_t> longestUtterance() {
  std::vector<std::int16_t> talk;
  for (const char* clip : {"0870", "0880", "0890", "0920", "0930"}) {
    auto audio = decodeAudioFile(testing::librivoxClip(clip));
    EXPECT_TRUE(audio);
    if (audio) talk.insert(talk.end(), audio->samples.begin(), audio->samples.end());
  }
  // Skips 21000 samples (about 1.3 s), then takes up to 240000, so the slice ends at sample
  // 261000. Both bounds are held to the length of the talk, so short or undecoded clips give a
  // shorter or empty slice, never one past the end.
  const std::size_t from = std::min<std::size_t>(talk.size(), 21'000);
  const std::size_t to = std::min<std::size_t>(talk.size(), from + 15 * 16000);
  return {talk.begin() + static_cast<std::ptrdiff_t>(from), talk.begin() + static_cast<std::ptrdiff_t>(to)};
}

TEST_F(Recognition, SearchingInPiecesHearsWhatTheLibraryHearsInOneCall) {
  const PocketSphinxEngine wholeEngine(BRAMBLE_SPEECH_MODEL_DIR, {}, UtteranceSearch::whole);
  auto model = wholeEngine.modelFor("en-US");
  ASSERT_TRUE(model);
  auto whole = wholeEngine.load(*model);
  ASSERT_TRUE(whole);

  std::vector<std::vector<std::int16_t>> utterances = {longestUtterance()};
  auto clip = decodeAudioFile(testing::librivoxClip("0930"));
  ASSERT_TRUE(clip);
  utterances.push_back(clip->samples);
  const auto always = [](double) { return true; };
  for (const auto& samples : utterances) {
    auto inPieces = recognizer->recognize(samples, always);
    auto inOneCall = (*whole)->recognize(samples, always);
    ASSERT_TRUE(inPieces && *inPieces);
    ASSERT_TRUE(inOneCall && *inOneCall);
    // One utterance gives one segment; this also guards the front() call below.
    ASSERT_EQ((*inPieces)->size(), 1U);
    EXPECT_FALSE((*inPieces)->front().text.empty());
    // Words and times alike.
    const auto shown = [](const std::vector<Segment>& segments) {
      std::string all;
      for (const Segment& s : segments) all += std::to_string(s.start) + ".." + std::to_string(s.end) + " " + s.text;
      return all;
    };
    // std::to_string keeps six decimals, so the times must agree to the microsecond.
    EXPECT_EQ(shown(**inPieces), shown(**inOneCall));
  }
}

TEST_F(Recognition, AStopIsHeardWithinHalfASecondOfAudioAndLeavesNoTrace) {
  const auto before = transcribe("0930");
  const std::vector<std::int16_t> samples = longestUtterance();
  const double seconds = static_cast<double>(samples.size()) / 16000;

  std::vector<double> asked;
  // The callback is told how many seconds have been searched so far, not the size of the last
  // piece. Starting from 0 below, the first question too must come within 0.5 s, and for a full 15
  // s utterance the last must fall between 14.95 and 15.05.
  auto heard = recognizer->recognize(samples, [&](double searched) {
    asked.push_back(searched);
    return true;
  });
  ASSERT_TRUE(heard && *heard);
  ASSERT_FALSE(asked.empty());
  double previous = 0;
  for (const double searched : asked) {
    EXPECT_GT(searched, previous);
    EXPECT_LE(searched - previous, 0.5);
    previous = searched;
  }
  EXPECT_NEAR(asked.back(), seconds, 0.05);

  // Stopped at the first question: nothing is heard, and the next
  // utterance on the same recogniser comes out as it did before.
  int questions = 0;
  auto stopped = recognizer->recognize(samples, [&](double) {
    ++questions;
    return false;
  });
  // A stop is not a failure: the outer result holds a value and the optional inside it is empty.
  ASSERT_TRUE(stopped);
  EXPECT_FALSE(*stopped);
  EXPECT_EQ(questions, 1);
  EXPECT_EQ(transcribe("0930"), before);
}

/// The transcript and summary documents of `audio`, as the worker writes
/// them, transcribed with `recognizer`.
std::string documentsOf(const std::string& audio, const SpeechModel& model, Recognizer& recognizer) {
  // The recogniser is lent by pointer and stays the caller's, so the same one can serve several
  // recordings.
  auto done = transcribeRecording(
      audio, model, 16000, [&]() -> TaskResult<Recognizer*> { return &recognizer; }, 3600,
      [](double, double) { return true; });
  EXPECT_TRUE(std::holds_alternative<Transcription>(done));
  if (!std::holds_alternative<Transcription>(done)) return "";
  const Transcript& transcript = std::get<Transcription>(done).transcript;
  return renderDocument(transcript, DocumentKind::transcript, "md").value_or("") +
         renderDocument(summarize(transcript), DocumentKind::summary, "md").value_or("");
}

TEST(Determinism, ARecordingComesOutTheSameWhateverRanBeforeOrBesideIt) {
  const PocketSphinxEngine engine(BRAMBLE_SPEECH_MODEL_DIR);
  auto model = engine.modelFor("en-US");
  ASSERT_TRUE(model);
  const auto fresh = [&] {
    auto loaded = engine.load(*model);
    EXPECT_TRUE(loaded);
    return loaded ? std::move(*loaded) : nullptr;
  };

  // Two utterances, joined with a pause.
  bramble::testing::TemporaryDirectory directory;
  std::vector<std::int16_t> joined;
  for (const char* clip : {"0880", "0870"}) {
    auto audio = decodeAudioFile(testing::librivoxClip(clip));
    ASSERT_TRUE(audio);
    joined.insert(joined.end(), audio->samples.begin(), audio->samples.end());
    // Silence follows each clip, the last one included: 16000 zeros, one second at 16000 samples a
    // second.
    joined.insert(joined.end(), 16000, 0);
  }
  const std::string recording = directory.file("joined.wav");
  bramble::testing::writeFile(recording, testing::wavOf(joined));
  // A recording under loud hiss: what a recogniser estimates of its noise
  // must not stay for the next one.
  auto noisy = decodeAudioFile(testing::librivoxClip("0930"));
  ASSERT_TRUE(noisy);
  std::uint32_t seed = 7;
  for (std::int16_t& sample : noisy->samples) {
    // Unsigned arithmetic wraps, and the fixed seed gives the same hiss on every run. The top 12
    // bits, less 2048, range from -2048 to 2047. The first step makes seed 1025555898, whose top
    // bits are 978, so hiss is -1070 and the sample drops by 2140. The sum is an int, so clamping
    // happens before it is narrowed to 16 bits.
    seed = seed * 1664525U + 1013904223U;
    const int hiss = static_cast<int>(seed >> 20) - 2048;
    sample = static_cast<std::int16_t>(std::clamp(sample + 2 * hiss, -32768, 32767));
  }
  const std::string hissing = directory.file("hiss.wav");
  bramble::testing::writeFile(hissing, testing::wavOf(noisy->samples));

  // Alone, on a recogniser that has heard nothing yet.
  const auto first = fresh();
  ASSERT_TRUE(first);
  const std::string alone = documentsOf(recording, *model, *first);
  // Documents that could not be made come out as empty strings, which would compare equal below;
  // this makes sure there is something to compare.
  ASSERT_NE(alone.find("**["), std::string::npos) << alone;  // words were heard

  // After two other recordings on the same recogniser.
  documentsOf(testing::librivoxClip("0890"), *model, *first);
  documentsOf(hissing, *model, *first);
  EXPECT_EQ(documentsOf(recording, *model, *first), alone);

  // While another recogniser works on a third recording beside it.
  const auto other = fresh();
  ASSERT_TRUE(other);
  std::atomic<bool> done = false;
  std::atomic<int> besideRuns = 0;
  // The thread has its own recogniser and shares the engine and model. Use no ASSERT between here
  // and join: its early return would destroy a joinable thread, which ends the program.
  std::thread beside([&] {
    while (!done) {
      documentsOf(testing::librivoxClip("0880"), *model, *other);
      ++besideRuns;
    }
  });
  const std::string alongside = documentsOf(recording, *model, *first);
  // Set before join, or the loop would never end. A pass already under way is finished and counted
  // first.
  done = true;
  beside.join();
  EXPECT_EQ(alongside, alone);
  // Zero would mean the thread first looked after done was set, so nothing had run beside the
  // recording.
  EXPECT_GE(besideRuns, 1);
}

}  // namespace
}  // namespace bramble::app
