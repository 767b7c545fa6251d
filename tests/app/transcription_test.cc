#include "app/engine/transcription.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>

#include <unistd.h>

#include "support/process_runner.h"
#include "wav_fixture.h"

namespace bramble::app {
namespace {

TEST(ReadableText, WellFormedUtf8WithoutSurroundingBlanks) {
  const std::pair<std::string, std::string> cases[] = {
      {" And so, my fellow Americans.", "And so, my fellow Americans."},
      {"\t Déjà vu \n", "Déjà vu"},
      {"   ", ""},
      {"", ""},
      // A character's bytes split between two segments: each stray byte
      // becomes one replacement character.
      {" caf\xC3", "caf\xEF\xBF\xBD"},
      {"\xA9 suite", "\xEF\xBF\xBD suite"},
      {"a\xE6\x97"
       "b",
       "a\xEF\xBF\xBD\xEF\xBF\xBD"
       "b"},
      {"\xF0\x9F\x8E\xB5 music", "\xF0\x9F\x8E\xB5 music"},
  };
  for (const auto& [text, readable] : cases) EXPECT_EQ(readableText(text), readable) << text;
}

/// A recogniser with a window, like Whisper's: it "hears" each run of loud
/// samples as one segment, and remembers the longest stretch it was given.
class BurstRecognizer final : public Recognizer {
 public:
  explicit BurstRecognizer(double window) : window_(window) {}
  double windowSeconds() const override { return window_; }

  TaskResult<std::optional<std::vector<Segment>>> recognize(std::span<const std::int16_t> samples,
                                                            const KeepGoing& keepGoing) override {
    longest = std::max(longest, samples.size());
    ++calls;
    std::vector<Segment> heard;
    constexpr std::size_t kFrame = 160;  // 10 ms
    std::optional<std::size_t> begin;
    for (std::size_t at = 0; at < samples.size(); at += kFrame) {
      const auto frame = samples.subspan(at, std::min(kFrame, samples.size() - at));
      const bool loud = std::ranges::any_of(frame, [](std::int16_t s) { return std::abs(s) > 1000; });
      if (loud && !begin) begin = at;
      if (!loud && begin) {
        heard.push_back(Segment{static_cast<double>(*begin) / 16000, static_cast<double>(at) / 16000, " burst ", {}});
        begin.reset();
      }
    }
    if (begin) heard.push_back(Segment{static_cast<double>(*begin) / 16000, window_ + 5, " burst ", {}});
    // Engines may write blank segments; and end one past the window.
    heard.push_back(Segment{0, window_ + 1, "  ", {}});
    if (!keepGoing(static_cast<double>(samples.size()) / 16000)) return std::nullopt;
    return heard;
  }

  std::size_t longest = 0;
  int calls = 0;

 private:
  double window_;
};

/// Ten minutes of tone bursts with pauses from half a second to 25 s: the
/// segments must land where the bursts are, however the utterances were
/// grouped into windows.
TEST(TranscriptionInWindows, SegmentTimesAreTheRecordingsAcrossWindowsAndPauses) {
  const double pauses[] = {0.5, 0.7, 2.0, 5.0, 12.0, 25.0, 1.0, 3.0};
  constexpr double kBurst = 0.8;
  std::vector<std::int16_t> samples;
  std::vector<std::pair<double, double>> bursts;
  for (std::size_t i = 0; samples.size() < 600 * 16000; ++i) {
    samples.insert(samples.end(), static_cast<std::size_t>(pauses[i % std::size(pauses)] * 16000), 0);
    const double start = static_cast<double>(samples.size()) / 16000;
    for (std::size_t n = 0; n < static_cast<std::size_t>(kBurst * 16000); ++n) {
      samples.push_back(static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440 * static_cast<double>(n) / 16000)));
    }
    bursts.emplace_back(start, start + kBurst);
  }
  samples.insert(samples.end(), 16000, 0);
  bramble::testing::TemporaryDirectory directory;
  const std::string wav = directory.file("bursts.wav");
  bramble::testing::writeFile(wav, testing::wavOf(samples));

  for (const double window : {0.0, 30.0}) {
    SCOPED_TRACE("window " + std::to_string(window));
    BurstRecognizer recognizer(window);
    double lastProgress = 0;
    auto done = transcribeRecording(
        wav,
        SpeechModel{
            .tag = "en-US", .acousticModel = "", .languageModel = "", .dictionary = "", .engine = "", .name = ""},
        16000, [&]() -> TaskResult<Recognizer*> { return &recognizer; }, 3600,
        [&](double seconds, double) {
          EXPECT_GE(seconds, lastProgress);
          lastProgress = seconds;
          return true;
        });
    ASSERT_TRUE(std::holds_alternative<Transcription>(done));
    const Transcript& transcript = std::get<Transcription>(done).transcript;
    ASSERT_EQ(transcript.segments.size(), bursts.size());
    for (std::size_t i = 0; i < bursts.size(); ++i) {
      EXPECT_NEAR(transcript.segments[i].start, bursts[i].first, 0.011) << i;
      EXPECT_NEAR(transcript.segments[i].end, bursts[i].second, 0.011) << i;
      EXPECT_EQ(transcript.segments[i].text, "burst");
    }
    EXPECT_NEAR(lastProgress, transcript.duration, 1.0);
    if (window > 0) {
      EXPECT_LE(recognizer.longest, static_cast<std::size_t>(window * 16000));
      // Neighbours went together: far fewer calls than utterances.
      EXPECT_LT(recognizer.calls * 3, static_cast<int>(bursts.size()));
    }
  }
}

/// Two hours of digital silence (a sparse file: its holes read as zeros) with
/// a tone burst near the start, at each half hour and near the end: every
/// segment lands on its burst, the last as exactly as the first.
TEST(TranscriptionInWindows, SegmentTimesStayRightAcrossTwoHours) {
  constexpr double kLength = 2 * 3600.0;
  constexpr double kBurst = 0.8;
  const double starts[] = {5.0, 1800.25, 3600.5, 5400.75, kLength - 10};
  bramble::testing::TemporaryDirectory directory;
  const std::string wav = directory.file("two-hours.wav");
  const auto dataBytes = static_cast<std::uint32_t>(kLength * 16000 * 2);
  bramble::testing::writeFile(wav, testing::wavHeader(16000, 1, dataBytes));
  {
    std::ofstream file(wav, std::ios::binary | std::ios::in | std::ios::out);
    std::string burst;
    for (std::size_t n = 0; n < static_cast<std::size_t>(kBurst * 16000); ++n) {
      const auto s = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440 * static_cast<double>(n) / 16000));
      burst += static_cast<char>(static_cast<std::uint16_t>(s) & 0xFF);
      burst += static_cast<char>(static_cast<std::uint16_t>(s) >> 8);
    }
    for (const double start : starts) {
      file.seekp(static_cast<std::streamoff>(44 + 2 * static_cast<std::int64_t>(start * 16000)));
      file.write(burst.data(), static_cast<std::streamsize>(burst.size()));
    }
  }
  ASSERT_EQ(::truncate(wav.c_str(), static_cast<off_t>(44 + std::uint64_t{dataBytes})), 0);

  BurstRecognizer recognizer(30);
  auto done = transcribeRecording(
      wav,
      SpeechModel{.tag = "en-US", .acousticModel = "", .languageModel = "", .dictionary = "", .engine = "", .name = ""},
      16000, [&]() -> TaskResult<Recognizer*> { return &recognizer; }, 3 * 3600, [](double, double) { return true; });
  ASSERT_TRUE(std::holds_alternative<Transcription>(done));
  const Transcript& transcript = std::get<Transcription>(done).transcript;
  EXPECT_NEAR(transcript.duration, kLength, 0.001);
  ASSERT_EQ(transcript.segments.size(), std::size(starts));
  for (std::size_t i = 0; i < std::size(starts); ++i) {
    EXPECT_NEAR(transcript.segments[i].start, starts[i], 0.011) << i;
    EXPECT_NEAR(transcript.segments[i].end, starts[i] + kBurst, 0.011) << i;
  }
}

}  // namespace
}  // namespace bramble::app
