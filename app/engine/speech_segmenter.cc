#include "app/engine/speech_segmenter.h"

#include <algorithm>
#include <cmath>

namespace bramble::app {
namespace {

constexpr double kFrameSeconds = 0.01;
// Below this level (in dB of the 16-bit full scale power, about -60 dBFS)
// nothing is loud enough to be speech, however quiet the noise floor.
constexpr double kAbsoluteFloor = 30.0;
// A recording whose loud and quiet frames differ by less than this has no
// pauses to find: it is kept whole.
constexpr double kMinimumDynamicRange = 10.0;
// Stretches whose typical frame crosses zero more often than this (a share
// of its samples) are hiss, static or rushing air, not speech: the voiced
// sounds of speech cross a few times per pitch period, far less often.
constexpr double kNoiseCrossingRate = 0.3;

double percentile(std::vector<double> values, double fraction) {
  const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1));
  std::ranges::nth_element(values, values.begin() + static_cast<std::ptrdiff_t>(index));
  return values[index];
}

std::size_t frames(double seconds) { return static_cast<std::size_t>(std::lround(seconds / kFrameSeconds)); }

/// Cuts [begin, end) (frames) into pieces no longer than `longest`, each cut
/// at the quietest frame of the second half of the piece it ends.
void splitLongSpan(std::size_t begin, std::size_t end, std::size_t longest, const std::vector<double>& energy,
                   std::vector<std::pair<std::size_t, std::size_t>>& out) {
  while (end - begin > longest) {
    const std::size_t from = begin + longest / 2;
    const std::size_t to = begin + longest;
    std::size_t cut = from;
    for (std::size_t i = from; i < to; ++i) {
      if (energy[i] < energy[cut]) cut = i;
    }
    out.emplace_back(begin, cut);
    begin = cut;
  }
  out.emplace_back(begin, end);
}

}  // namespace

std::vector<SpeechSpan> findSpeech(std::span<const std::int16_t> samples, const SegmenterSettings& settings) {
  const auto frameLength = static_cast<std::size_t>(settings.sampleRate * kFrameSeconds);
  const std::size_t frameCount = frameLength == 0 ? 0 : samples.size() / frameLength;
  if (frameCount == 0) return {};

  std::vector<double> energy(frameCount);
  std::vector<double> crossings(frameCount);
  for (std::size_t f = 0; f < frameCount; ++f) {
    double power = 0;
    std::size_t signChanges = 0;
    for (std::size_t i = f * frameLength; i < (f + 1) * frameLength; ++i) {
      power += static_cast<double>(samples[i]) * samples[i];
      if (i > f * frameLength && (samples[i] < 0) != (samples[i - 1] < 0)) ++signChanges;
    }
    energy[f] = 10.0 * std::log10(power / static_cast<double>(frameLength) + 1.0);
    crossings[f] = static_cast<double>(signChanges) / static_cast<double>(frameLength);
  }

  // The floor from the quietest few frames: in talk that rarely pauses,
  // pauses are only a small share of the frames.
  const double noise = percentile(energy, 0.05);
  double loud = percentile(energy, 0.95);
  const std::size_t shortestSpeech = std::max<std::size_t>(1, frames(settings.minimumSpeech));
  if (loud - noise < kMinimumDynamicRange && shortestSpeech < frameCount) {
    // One short utterance in a long silence is less than a twentieth of
    // the frames: then the loudest stretch as long as the shortest speech
    // gives the speech level, if it stands out.
    const double loudest =
        percentile(energy, 1.0 - static_cast<double>(shortestSpeech) / static_cast<double>(frameCount));
    if (loudest - noise >= kMinimumDynamicRange) loud = loudest;
  }
  if (loud < kAbsoluteFloor) return {};

  std::vector<std::pair<std::size_t, std::size_t>> regions;  // frames, end exclusive
  if (loud - noise < kMinimumDynamicRange) {
    regions.emplace_back(0, frameCount);
  } else {
    const double threshold = std::max(kAbsoluteFloor, noise + std::max(6.0, 0.3 * (loud - noise)));
    const std::size_t minimumPause = std::max<std::size_t>(1, frames(settings.minimumPause));
    std::size_t start = 0;
    std::size_t lastVoiced = 0;
    std::size_t voiced = 0;
    bool open = false;
    for (std::size_t f = 0; f < frameCount; ++f) {
      if (energy[f] <= threshold) {
        if (open && f - lastVoiced > minimumPause) {
          if (voiced >= frames(settings.minimumSpeech)) regions.emplace_back(start, lastVoiced + 1);
          open = false;
        }
        continue;
      }
      if (!open) {
        open = true;
        start = f;
        voiced = 0;
      }
      lastVoiced = f;
      ++voiced;
    }
    if (open && voiced >= frames(settings.minimumSpeech)) regions.emplace_back(start, lastVoiced + 1);
  }

  std::erase_if(regions, [&crossings](const std::pair<std::size_t, std::size_t>& region) {
    const std::vector<double> rates(crossings.begin() + static_cast<std::ptrdiff_t>(region.first),
                                    crossings.begin() + static_cast<std::ptrdiff_t>(region.second));
    return percentile(rates, 0.5) > kNoiseCrossingRate;
  });

  // Padding, but never into the neighbour's padding: the middle of a pause
  // is the boundary.
  const std::size_t padding = frames(settings.padding);
  std::vector<std::pair<std::size_t, std::size_t>> padded;
  for (std::size_t i = 0; i < regions.size(); ++i) {
    const std::size_t lower = i == 0 ? 0 : (regions[i - 1].second + regions[i].first) / 2;
    const std::size_t upper = i + 1 == regions.size() ? frameCount : (regions[i].second + regions[i + 1].first) / 2;
    const std::size_t begin = std::max(lower, regions[i].first > padding ? regions[i].first - padding : 0);
    const std::size_t end = std::min(upper, regions[i].second + padding);
    splitLongSpan(begin, end, std::max<std::size_t>(2, frames(settings.maximumSpan)), energy, padded);
  }

  std::vector<SpeechSpan> spans;
  spans.reserve(padded.size());
  for (const auto& [begin, end] : padded) {
    // The last frame reaches the end of the audio, leftover samples included.
    const std::size_t endSample = end == frameCount ? samples.size() : end * frameLength;
    spans.push_back(SpeechSpan{begin * frameLength, endSample});
  }
  return spans;
}

namespace {

// How much audio the stream holds before it cuts: long enough for the level
// statistics to see both speech and pauses.
constexpr double kWindowSeconds = 60.0;
// A stretch that ends closer than this to the end of what has arrived may
// still go on; it waits for more audio (more than a pause plus its padding).
constexpr double kOpenEndSeconds = 1.0;

}  // namespace

SpeechStream::SpeechStream(const SegmenterSettings& settings)
    : settings_(settings),
      window_(static_cast<std::size_t>(std::max(kWindowSeconds, 2 * settings.maximumSpan + 2 * kOpenEndSeconds) *
                                       settings.sampleRate)),
      margin_(static_cast<std::size_t>(kOpenEndSeconds * settings.sampleRate)) {}

void SpeechStream::add(std::span<const std::int16_t> samples) {
  // Cut in whole windows, whatever the size of the pieces handed in, so the
  // cuts depend on the recording alone.
  while (!samples.empty()) {
    const std::size_t take = std::min(samples.size(), window_ - std::min(window_, buffer_.size()));
    buffer_.insert(buffer_.end(), samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(take));
    samples = samples.subspan(take);
    if (buffer_.size() >= window_) cut(false);
  }
}

void SpeechStream::finish() { cut(true); }

bool SpeechStream::next(Utterance& out) {
  if (ready_.empty()) return false;
  out = std::move(ready_.front());
  ready_.pop_front();
  return true;
}

void SpeechStream::cut(bool atEnd) {
  const std::vector<SpeechSpan> spans = findSpeech(buffer_, settings_);
  // Everything before `keepFrom` is done with.
  std::size_t keepFrom = atEnd ? buffer_.size() : buffer_.size() - std::min(buffer_.size(), margin_);
  for (const SpeechSpan& span : spans) {
    if (!atEnd && span.end + margin_ > buffer_.size()) {
      // May go on in the audio still to come: cut again with it. Spans are
      // never longer than the longest utterance, so this one starts well
      // inside the window and the window keeps its size.
      keepFrom = span.begin;
      break;
    }
    ready_.push_back(Utterance{bufferStart_ + span.begin,
                               std::vector<std::int16_t>(buffer_.begin() + static_cast<std::ptrdiff_t>(span.begin),
                                                         buffer_.begin() + static_cast<std::ptrdiff_t>(span.end))});
  }
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(keepFrom));
  bufferStart_ += keepFrom;
}

}  // namespace bramble::app
