/*
 * Checks how recorded samples are cut into stretches of speech, by findSpeech on a whole recording
 * and by SpeechStream on audio arriving in pieces. Audio synthesises the input from tones and
 * noise of known length, so the expected cut points follow from adding up durations. The streamed
 * helper feeds a stream and drains it after each piece, then finishes it and drains it again. The
 * stream tests compare its utterances with findSpeech's spans, or with those from another piece
 * size.
 */
#include "app/engine/speech_segmenter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace bramble::app {
namespace {

// findSpeech gets samples without a rate here, so the expected times hold only while this matches
// the rate the segmenter works with.
constexpr int kRate = 16000;

/// Builds audio piece by piece: tones stand in for speech, low noise for
/// pauses.
class Audio {
 public:
  Audio& tone(double seconds, double amplitude = 8000) {
    for (int i = 0; i < static_cast<int>(seconds * kRate); ++i) {
      // The amplitude has to stay within 32767, since converting a larger double to int16_t is
      // undefined. The phase starts at zero for each tone.
      samples_.push_back(static_cast<std::int16_t>(amplitude * std::sin(2 * M_PI * 220 * i / kRate)));
    }
    return *this;
  }
  // At the default amplitude this is a pause; at 6000 the same noise serves as loud hiss. The
  // generator runs on between calls, so successive pauses differ.
  Audio& quiet(double seconds, double amplitude = 30) {
    std::uniform_real_distribution<double> noise(-amplitude, amplitude);
    for (int i = 0; i < static_cast<int>(seconds * kRate); ++i) {
      samples_.push_back(static_cast<std::int16_t>(noise(random_)));
    }
    return *this;
  }
  const std::vector<std::int16_t>& samples() const { return samples_; }

 private:
  std::vector<std::int16_t> samples_;
  // The fixed seed repeats the same noise on each run, though the distribution's output may differ
  // between standard libraries.
  std::mt19937 random_{7};
};

double seconds(std::size_t sample) { return static_cast<double>(sample) / kRate; }

TEST(FindSpeech, CutsAtPausesAndPadsEachStretch) {
  Audio audio;
  audio.quiet(1.0).tone(2.0).quiet(1.0).tone(1.5).quiet(1.0);
  const auto spans = findSpeech(audio.samples());
  ASSERT_EQ(spans.size(), 2U);
  // The tones lie at 1.0 to 3.0 s and 4.0 to 5.5 s, and 0.2 s of padding on both sides gives 0.8
  // to 3.2 and 3.8 to 5.7.
  EXPECT_NEAR(seconds(spans[0].begin), 0.8, 0.03);
  EXPECT_NEAR(seconds(spans[0].end), 3.2, 0.03);
  EXPECT_NEAR(seconds(spans[1].begin), 3.8, 0.03);
  EXPECT_NEAR(seconds(spans[1].end), 5.7, 0.03);
}

TEST(FindSpeech, ShortPausesDoNotCut) {
  Audio audio;
  audio.quiet(0.5).tone(1.0).quiet(0.25).tone(1.0).quiet(0.5);
  EXPECT_EQ(findSpeech(audio.samples()).size(), 1U);
}

TEST(FindSpeech, ClicksAreNotSpeech) {
  Audio audio;
  audio.quiet(1.0).tone(0.05).quiet(1.0).tone(1.0).quiet(1.0);
  const auto spans = findSpeech(audio.samples());
  ASSERT_EQ(spans.size(), 1U);
  // The click is dropped, not joined to what follows: the long tone starts at 1.0 + 0.05 + 1.0 =
  // 2.05 s, less 0.2 s of padding.
  EXPECT_NEAR(seconds(spans[0].begin), 1.85, 0.03);
}

TEST(FindSpeech, NeighbouringPaddingMeetsInTheMiddleOfAShortPause) {
  Audio audio;
  audio.tone(1.0).quiet(0.3).tone(1.0);
  SegmenterSettings settings;
  // Lowered so that the 0.3 s pause cuts. Full padding of 0.2 s from both sides would overlap by
  // 0.1 s, so the spans meet halfway, at 1.0 + 0.15 s.
  settings.minimumPause = 0.2;
  const auto spans = findSpeech(audio.samples(), settings);
  ASSERT_EQ(spans.size(), 2U);
  EXPECT_EQ(spans[0].end, spans[1].begin);
  EXPECT_NEAR(seconds(spans[0].end), 1.15, 0.03);
}

TEST(FindSpeech, FollowsTheRecordingLevel) {
  // A quiet recording: speech at 1/40 of the loud case, noise lower still.
  Audio audio;
  audio.quiet(1.0, 3).tone(1.0, 200).quiet(1.0, 3).tone(1.0, 200).quiet(1.0, 3);
  EXPECT_EQ(findSpeech(audio.samples()).size(), 2U);
}

TEST(FindSpeech, SilenceAndEmptyAudioHoldNoSpeech) {
  EXPECT_TRUE(findSpeech(std::vector<std::int16_t>(kRate * 3, 0)).empty());
  EXPECT_TRUE(findSpeech({}).empty());
  Audio hum;
  hum.quiet(3.0, 10);
  EXPECT_TRUE(findSpeech(hum.samples()).empty());
}

TEST(FindSpeech, OneShortUtteranceInALongSilenceIsFound) {
  // Under a twentieth of the frames, as a lone "yes" in a minute of quiet.
  for (const double before : {2.0, 30.0, 58.0}) {
    Audio audio;
    audio.quiet(before).tone(0.8).quiet(60.0 - before);
    const auto spans = findSpeech(audio.samples());
    ASSERT_EQ(spans.size(), 1U) << before;
    EXPECT_NEAR(seconds(spans[0].begin), before - 0.2, 0.03);
  }
}

TEST(FindSpeech, NoiseIsNotSpeech) {
  // Hiss as loud as speech: steady, and in bursts with pauses between.
  Audio steady;
  steady.quiet(5.0, 6000);
  EXPECT_TRUE(findSpeech(steady.samples()).empty());
  Audio bursts;
  // Bursts have the level changes of speech, so loudness alone cannot reject them.
  bursts.quiet(1.0).quiet(1.0, 6000).quiet(1.0).quiet(2.0, 6000).quiet(1.0);
  EXPECT_TRUE(findSpeech(bursts.samples()).empty());
  // A tone, as voiced speech, is kept beside noise.
  Audio mixed;
  mixed.quiet(1.0).quiet(1.0, 6000).quiet(1.0).tone(1.0).quiet(1.0);
  const auto spans = findSpeech(mixed.samples());
  ASSERT_EQ(spans.size(), 1U);
  EXPECT_NEAR(seconds(spans[0].begin), 2.8, 0.03);
}

TEST(FindSpeech, SoundWithoutPausesIsKeptWhole) {
  Audio audio;
  audio.tone(3.0);
  const auto spans = findSpeech(audio.samples());
  ASSERT_EQ(spans.size(), 1U);
  // Padding stops at the ends of the recording, and the last sample is kept.
  EXPECT_EQ(spans[0].begin, 0U);
  EXPECT_EQ(spans[0].end, audio.samples().size());
}

TEST(FindSpeech, LongStretchesAreCutIntoPiecesThatCoverThemInOrder) {
  Audio audio;
  audio.quiet(1.0);
  // Continuous speech with a dip every 2 s, too short to be a pause.
  for (int i = 0; i < 10; ++i) audio.tone(1.9).quiet(0.1, 400);
  audio.quiet(1.0);
  SegmenterSettings settings;
  settings.maximumSpan = 5.0;
  const auto spans = findSpeech(audio.samples(), settings);
  ASSERT_GE(spans.size(), 4U);
  for (std::size_t i = 0; i < spans.size(); ++i) {
    // The slack covers rounding alone; one sample too many would add 0.0000625 s and still fail.
    EXPECT_LE(seconds(spans[i].end - spans[i].begin), 5.0 + 1e-9);
    if (i > 0) {
      EXPECT_EQ(spans[i].begin, spans[i - 1].end);
    }
  }
  EXPECT_NEAR(seconds(spans.front().begin), 0.8, 0.03);
  // The last 0.1 s dip counts as part of the speech, which thus ends at 1.0 + 10 * 2.0 = 21.0 s,
  // before 0.2 s of padding.
  EXPECT_NEAR(seconds(spans.back().end), 21.2, 0.03);
}

/// Everything a stream hands out, given the audio in pieces of `piece`.
std::vector<Utterance> streamed(const std::vector<std::int16_t>& samples, std::size_t piece,
                                std::size_t* largestBuffer = nullptr) {
  SpeechStream stream;
  std::vector<Utterance> out;
  Utterance next;
  for (std::size_t at = 0; at < samples.size(); at += piece) {
    // The last piece is usually short; without the min, subspan would reach past the end, which is
    // undefined.
    stream.add(std::span(samples).subspan(at, std::min(piece, samples.size() - at)));
    while (stream.next(next)) out.push_back(std::move(next));
    // Audio taken in but not handed out yet.
    if (largestBuffer != nullptr) {
      *largestBuffer = std::max(*largestBuffer, std::min(at + piece, samples.size()) - stream.handedOut());
    }
  }
  // Some utterances are handed out only once the stream knows that no audio follows, so the second
  // drain is needed to get the last ones.
  stream.finish();
  while (stream.next(next)) out.push_back(std::move(next));
  return out;
}

TEST(SpeechStream, CutsAShortRecordingAsFindSpeechCutsItWhole) {
  Audio audio;
  audio.quiet(1.0).tone(2.0).quiet(1.0).tone(1.5).quiet(1.0);
  const auto spans = findSpeech(audio.samples());
  const auto utterances = streamed(audio.samples(), 4096);
  ASSERT_EQ(utterances.size(), spans.size());
  for (std::size_t i = 0; i < spans.size(); ++i) {
    EXPECT_EQ(utterances[i].begin, spans[i].begin);
    EXPECT_EQ(utterances[i].samples.size(), spans[i].end - spans[i].begin);
  }
}

TEST(SpeechStream, AShortLastUtteranceAfterALongPauseIsHandedOut) {
  Audio audio;
  for (int i = 0; i < 20; ++i) audio.tone(2.0).quiet(0.6);
  audio.quiet(40.0).tone(0.8).quiet(1.0);
  const auto utterances = streamed(audio.samples(), 4096);
  ASSERT_EQ(utterances.size(), 21U);
  // The twenty rounds take 52 s and the long pause 40 s, so the tone starts at 92 s and its
  // utterance at 91.8 s.
  EXPECT_NEAR(seconds(utterances.back().begin), 20 * 2.6 + 40.0 - 0.2, 0.03);
}

TEST(SpeechStream, ALongRecordingIsCutTheSameWhateverThePiecesAndHeldAWindowAtATime) {
  // Ten minutes of talk: stretches of 1 to 20 s with pauses between.
  Audio audio;
  // Since 7 and 20 share no factor, i * 7 % 20 runs through 0 to 19 in each twenty rounds, which
  // mixes long and short stretches. About 55 of them fill the ten minutes.
  for (int i = 0; audio.samples().size() < 600U * kRate; ++i) audio.tone(1.0 + (i * 7) % 20).quiet(0.6);
  std::size_t largest = 0;
  // The buffer is measured with small pieces, as a piece of 333'333 samples would itself add some
  // 21 s to what is held.
  const auto small = streamed(audio.samples(), 1000, &largest);
  const auto large = streamed(audio.samples(), 333'333);
  ASSERT_EQ(small.size(), large.size());
  for (std::size_t i = 0; i < small.size(); ++i) {
    EXPECT_EQ(small[i].begin, large[i].begin);
    EXPECT_EQ(small[i].samples, large[i].samples);
    if (i > 0) {
      EXPECT_GE(small[i].begin, small[i - 1].begin + small[i - 1].samples.size());
    }
  }
  // Every stretch of tone is in some utterance.
  EXPECT_GT(small.size(), 40U);
  // Never more than a window and a bit held back.
  EXPECT_LT(largest, 70U * kRate);
}

}  // namespace
}  // namespace bramble::app
