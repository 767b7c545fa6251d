#include "app/speech_segmenter.h"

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
  for (std::size_t f = 0; f < frameCount; ++f) {
    double power = 0;
    for (std::size_t i = f * frameLength; i < (f + 1) * frameLength; ++i) {
      power += static_cast<double>(samples[i]) * samples[i];
    }
    energy[f] = 10.0 * std::log10(power / static_cast<double>(frameLength) + 1.0);
  }

  // The floor from the quietest few frames: in talk that rarely pauses,
  // pauses are only a small share of the frames.
  const double noise = percentile(energy, 0.05);
  const double loud = percentile(energy, 0.95);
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

}  // namespace bramble::app
