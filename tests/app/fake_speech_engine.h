#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "app/engine/recognizer.h"

namespace bramble::app::testing {

/// A speech engine with no models to load: it "hears" in each utterance a
/// sentence naming its length and loudness, so that tests of the queue and
/// the outputs run in milliseconds and know what the transcript says.
class FakeSpeechEngine final : public SpeechEngine {
 public:
  /// Each recogniser made throws std::bad_alloc on its first utterance.
  bool exhaustMemory = false;
  /// Each recogniser made fails every utterance.
  bool failRecognition = false;
  mutable std::atomic<int> loads = 0;
  /// Pieces searched and utterances recognised to their end, by all its
  /// recognisers.
  mutable std::atomic<int> piecesSearched = 0;
  mutable std::atomic<int> utterancesFinished = 0;
  /// The fake searches an utterance this many samples (0.4 s) at a time.
  static constexpr std::size_t kPieceSamples = 6400;
  /// Called on the recogniser's thread before each piece is searched: a
  /// test acts there, at a known point of a task's work, as someone else
  /// would meanwhile.
  std::function<void()> beforePiece;

  std::string name() const override { return "FakeEngine"; }
  int sampleRate() const override { return 16000; }

  TaskResult<SpeechModel> modelFor(std::string_view language) const override {
    return modelForLanguage(language, {model()});
  }

  std::vector<InstalledModel> installedModels() const override {
    return {InstalledModel{"FakeEngine", "fake-en-us", {"en-US"}, "in /fake"}};
  }

  static SpeechModel model() {
    return SpeechModel{.tag = "en-US",
                       .acousticModel = "/fake/en-us",
                       .languageModel = "/fake/en-us.lm",
                       .dictionary = "/fake/en-us.dict",
                       .engine = "FakeEngine",
                       .name = "fake-en-us"};
  }

  TaskResult<std::unique_ptr<Recognizer>> load(const SpeechModel&) const override {
    ++loads;
    return std::make_unique<FakeRecognizer>(*this);
  }

  /// What the fake hears in `samples`.
  static std::string heard(std::span<const std::int16_t> samples) {
    double sum = 0;
    for (const std::int16_t s : samples) sum += static_cast<double>(s) * s;
    const double rms = samples.empty() ? 0 : std::sqrt(sum / static_cast<double>(samples.size()));
    return "speech lasting " + std::to_string(samples.size() / 1600) + " tenths at loudness " +
           std::to_string(std::lround(rms / 100));
  }

 private:
  class FakeRecognizer final : public Recognizer {
   public:
    explicit FakeRecognizer(const FakeSpeechEngine& engine) : engine_(engine) {}
    TaskResult<std::optional<std::vector<Segment>>> recognize(std::span<const std::int16_t> samples,
                                                              const KeepGoing& keepGoing) override {
      if (engine_.exhaustMemory) throw std::bad_alloc();
      if (engine_.failRecognition) {
        return std::unexpected(TaskFailure{failure_code::kRecognitionFailed, "The fake recogniser failed."});
      }
      for (std::size_t at = 0; at < samples.size(); at += kPieceSamples) {
        if (engine_.beforePiece) engine_.beforePiece();
        ++engine_.piecesSearched;
        const std::size_t searched = std::min(samples.size(), at + kPieceSamples);
        if (!keepGoing(static_cast<double>(searched) / 16000)) return std::nullopt;
      }
      ++engine_.utterancesFinished;
      const double seconds = static_cast<double>(samples.size()) / 16000;
      return std::vector<Segment>{withWordTimes(Segment{0.1, std::max(0.1, seconds - 0.1), heard(samples), {}})};
    }

   private:
    /// The segment's words, each given an equal share of its time.
    static Segment withWordTimes(Segment segment) {
      std::vector<std::string> words;
      for (std::size_t at = 0; at < segment.text.size();) {
        const std::size_t space = std::min(segment.text.find(' ', at), segment.text.size());
        words.push_back(segment.text.substr(at, space - at));
        at = space + 1;
      }
      const double share = (segment.end - segment.start) / static_cast<double>(words.size());
      for (std::size_t i = 0; i < words.size(); ++i) {
        const double start = segment.start + share * static_cast<double>(i);
        segment.words.push_back({start, start + share, words[i]});
      }
      return segment;
    }

    const FakeSpeechEngine& engine_;
  };
};

/// Passes every call on to an engine the test keeps, for code that takes an
/// engine of its own (runWorker's engine maker).
class SharedSpeechEngine final : public SpeechEngine {
 public:
  explicit SharedSpeechEngine(const SpeechEngine& engine) : engine_(engine) {}
  std::string name() const override { return engine_.name(); }
  int sampleRate() const override { return engine_.sampleRate(); }
  TaskResult<SpeechModel> modelFor(std::string_view language) const override { return engine_.modelFor(language); }
  TaskResult<std::unique_ptr<Recognizer>> load(const SpeechModel& model) const override { return engine_.load(model); }
  std::vector<InstalledModel> installedModels() const override { return engine_.installedModels(); }

 private:
  const SpeechEngine& engine_;
};

}  // namespace bramble::app::testing
