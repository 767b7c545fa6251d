// Our Whisper engine against the reference program built from the same
// whisper.cpp source, on the same WAV files, model and decoding settings: the
// segments (text and times to the millisecond) must be the same. This is
// what proves the plumbing: samples as the library expects them, the
// decoding parameters, windows and timestamps.
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "app/engine/audio_decoder.h"
#include "app/engine/whisper_recognizer.h"
#include "app_test_support.h"
#include "support/process_runner.h"
#include "wav_fixture.h"
#include "whisper_test_support.h"

#if BRAMBLE_WITH_WHISPER

namespace bramble::app {
namespace {

using bramble::testing::readFile;
using bramble::testing::run;
using bramble::testing::TemporaryDirectory;
using bramble::testing::writeFile;

struct ReferenceSegment {
  long long fromMilliseconds = 0;
  long long toMilliseconds = 0;
  std::string text;

  friend bool operator==(const ReferenceSegment&, const ReferenceSegment&) = default;
};

std::ostream& operator<<(std::ostream& out, const ReferenceSegment& s) {
  return out << s.fromMilliseconds << "-" << s.toMilliseconds << " [" << s.text << "]";
}

std::vector<std::int16_t> samplesOf(const std::string& clip) {
  auto audio = decodeAudioFile(testing::librivoxClip(clip), 16000);
  EXPECT_TRUE(audio) << clip;
  return audio ? audio->samples : std::vector<std::int16_t>{};
}

/// The recordings: short; several windows (the five clips three times over,
/// some 74 s); and one with a long pause inside (25 s of silence).
std::vector<std::int16_t> recording(const std::string& kind) {
  if (kind == "short") return samplesOf("0880");
  std::vector<std::int16_t> joined;
  if (kind == "several windows") {
    for (int round = 0; round < 3; ++round) {
      for (const char* clip : {"0870", "0880", "0890", "0920", "0930"}) {
        const auto samples = samplesOf(clip);
        joined.insert(joined.end(), samples.begin(), samples.end());
      }
    }
    return joined;
  }
  const auto before = samplesOf("0890");
  const auto after = samplesOf("0930");
  joined.insert(joined.end(), before.begin(), before.end());
  joined.insert(joined.end(), 25 * 16000, 0);
  joined.insert(joined.end(), after.begin(), after.end());
  return joined;
}

/// What the reference program writes for `wav` with its own decoding
/// defaults, which are the worker's (a beam search of 5, best of 5,
/// temperature fallback in steps of 0.2 with the entropy 2.4 and
/// log-probability -1.0 thresholds, the no-speech threshold 0.6), and with
/// flash attention off, as the worker computes.
std::vector<ReferenceSegment> reference(const std::string& model, const std::string& wav, int threads,
                                        const TemporaryDirectory& directory) {
  const std::string output = directory.file("reference");
  const auto result = run({BRAMBLE_WHISPER_CLI, "-m", model, "-f", wav, "-l", "en", "-t", std::to_string(threads),
                           "-nfa", "-np", "-oj", "-of", output});
  EXPECT_EQ(result.status, 0) << result.err;
  std::vector<ReferenceSegment> segments;
  const auto json = nlohmann::json::parse(readFile(output + ".json"));
  for (const auto& segment : json.at("transcription")) {
    segments.push_back(ReferenceSegment{segment.at("offsets").at("from").get<long long>(),
                                        segment.at("offsets").at("to").get<long long>(),
                                        segment.at("text").get<std::string>()});
  }
  return segments;
}

std::vector<ReferenceSegment> ours(const std::string& model, const std::vector<std::int16_t>& samples, int threads) {
  const WhisperEngine engine(WhisperSettings{"", model, threads});
  auto chosen = engine.modelFor("en");
  EXPECT_TRUE(chosen);
  if (!chosen) return {};
  auto recognizer = engine.load(*chosen);
  EXPECT_TRUE(recognizer);
  if (!recognizer) return {};
  (*recognizer)->startRecording(*chosen);
  auto heard = (*recognizer)->recognize(samples, [](double) { return true; });
  EXPECT_TRUE(heard && *heard);
  if (!heard || !*heard) return {};
  std::vector<ReferenceSegment> segments;
  for (const Segment& s : **heard) {
    segments.push_back(ReferenceSegment{std::llround(s.start * 1000), std::llround(s.end * 1000), s.text});
  }
  return segments;
}

struct Case {
  const char* recording;
  const char* model;
};

std::ostream& operator<<(std::ostream& out, const Case& c) { return out << c.recording << " with " << c.model; }

// One test per case: each decodes with the reference program's retries at
// higher temperatures, which a generated model's nonsense takes every time.
class WhisperAgainstTheReferenceProgram : public ::testing::TestWithParam<Case> {};

TEST_P(WhisperAgainstTheReferenceProgram, SameSegmentsOnTheSameFile) {
  const Case& c = GetParam();
  TemporaryDirectory directory;
  const std::vector<std::int16_t> samples = recording(c.recording);
  const std::string wav = directory.file("recording.wav");
  writeFile(wav, testing::wavOf(samples));
  const std::string model = testing::generatedWhisperModel(c.model);
  const auto expected = reference(model, wav, 1, directory);
  ASSERT_FALSE(expected.empty());
  if (std::string(c.recording) == "several windows") {
    // The test is only as good as its windows: the text must reach into
    // the third.
    EXPECT_GT(expected.back().toMilliseconds, 60'000);
  }
  // Ours reads the same file through the worker's own decoder.
  auto decoded = decodeAudioFile(wav, 16000);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(ours(model, decoded->samples, 1), expected);
}

INSTANTIATE_TEST_SUITE_P(Recordings, WhisperAgainstTheReferenceProgram,
                         ::testing::Values(Case{"short", "generated-tiny.en.bin"},
                                           Case{"short", "generated-mini.en.bin"},
                                           Case{"several windows", "generated-mini.en.bin"},
                                           Case{"long pause", "generated-mini.en.bin"}));

}  // namespace
}  // namespace bramble::app

#endif
