#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace bramble::app::testing {

/// The 44-byte header of a 16-bit PCM WAV file whose data chunk claims
/// `dataBytes` bytes.
inline std::string wavHeader(int sampleRate, int channels, std::uint32_t dataBytes) {
  std::string wav;
  const auto put = [&wav](std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) wav += static_cast<char>((value >> (8 * i)) & 0xFF);
  };
  wav += "RIFF";
  put(dataBytes > 0xFFFFFFFFU - 36 ? 0xFFFFFFFFU : 36 + dataBytes, 4);
  wav += "WAVEfmt ";
  put(16, 4);
  put(1, 2);
  put(static_cast<std::uint32_t>(channels), 2);
  put(static_cast<std::uint32_t>(sampleRate), 4);
  put(static_cast<std::uint32_t>(sampleRate * channels * 2), 4);
  put(static_cast<std::uint32_t>(channels * 2), 2);
  put(16, 2);
  wav += "data";
  put(dataBytes, 4);
  return wav;
}

/// 16 kHz mono samples: `bursts` of a tone, each `burstSeconds` long with a
/// louder one every third, separated by `pauseSeconds` of near silence.
inline std::vector<std::int16_t> toneBursts(int bursts, double burstSeconds = 0.8, double pauseSeconds = 0.7) {
  std::vector<std::int16_t> samples;
  const auto quiet = static_cast<std::size_t>(pauseSeconds * 16000);
  const auto loud = static_cast<std::size_t>(burstSeconds * 16000);
  samples.insert(samples.end(), quiet, 0);
  for (int b = 0; b < bursts; ++b) {
    const double amplitude = b % 3 == 2 ? 12000 : 6000;
    for (std::size_t i = 0; i < loud; ++i) {
      samples.push_back(
          static_cast<std::int16_t>(amplitude * std::sin(2 * M_PI * 300 * static_cast<double>(i) / 16000)));
    }
    samples.insert(samples.end(), quiet, 0);
  }
  return samples;
}

/// A 16 kHz mono WAV file of `samples`.
inline std::string wavOf(const std::vector<std::int16_t>& samples) {
  std::string wav = wavHeader(16000, 1, static_cast<std::uint32_t>(samples.size() * 2));
  for (const std::int16_t s : samples) {
    wav += static_cast<char>(static_cast<std::uint16_t>(s) & 0xFF);
    wav += static_cast<char>(static_cast<std::uint16_t>(s) >> 8);
  }
  return wav;
}

}  // namespace bramble::app::testing
