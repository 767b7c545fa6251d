#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "support/process_runner.h"

namespace bramble::app::testing {

/// The Whisper models the build generates (random weights, real shapes):
/// "generated-mini.en.bin" (one narrow layer each side, English only),
/// "generated-tiny.en.bin" and "generated-tiny.bin" (multilingual).
inline std::string generatedWhisperModel(const std::string& name) {
  return std::string(BRAMBLE_WHISPER_MODELS_DIR) + "/" + name;
}

/// The bytes of the generated model `name`, read once per test program: the
/// damaged models below are made from them.
inline const std::string& generatedWhisperModelBytes(const std::string& name) {
  static std::mutex lock;
  static std::map<std::string, std::string> read;
  const std::lock_guard hold(lock);
  auto found = read.find(name);
  if (found == read.end()) found = read.emplace(name, bramble::testing::readFile(generatedWhisperModel(name))).first;
  return found->second;
}

/// `bytes` with the 32-bit values at the given offsets replaced: a header
/// that claims another vocabulary (at 4), layer width (12 and 28), head
/// count (16), layer count (20) or weight type (44).
inline std::string withInt32(std::string bytes, std::initializer_list<std::pair<std::size_t, std::int32_t>> changes) {
  for (const auto& [at, value] : changes) std::memcpy(bytes.data() + at, &value, sizeof value);
  return bytes;
}

/// The first half of the generated model `name`, as an interrupted download
/// leaves it: the header and the vocabulary read, the weights end early.
inline std::string cutShort(const std::string& name) {
  const std::string& bytes = generatedWhisperModelBytes(name);
  return bytes.substr(0, bytes.size() / 2);
}

/// Offsets in a generated model's bytes, from its layout: the header, the mel
/// filters, the vocabulary, then the tensors.
struct ModelLayout {
  std::size_t vocabulary = 0;  // its count
  std::size_t blankToken = 0;  // the one-byte token " "
  std::size_t tensors = 0;     // the first tensor's header
};

inline std::int32_t int32At(const std::string& bytes, std::size_t at) {
  std::int32_t value = 0;
  std::memcpy(&value, bytes.data() + at, sizeof value);
  return value;
}

inline ModelLayout layoutOf(const std::string& model) {
  ModelLayout layout;
  const std::size_t filters = 4 + 11 * 4;
  layout.vocabulary =
      filters + 8 +
      static_cast<std::size_t>(int32At(model, filters)) * static_cast<std::size_t>(int32At(model, filters + 4)) * 4;
  std::size_t at = layout.vocabulary + 4;
  for (std::int32_t i = 0; i < int32At(model, layout.vocabulary); ++i) {
    const auto length = static_cast<std::size_t>(int32At(model, at));
    if (length == 1 && model[at + 4] == ' ') layout.blankToken = at + 4;
    at += 4 + length;
  }
  layout.tensors = at;
  return layout;
}

}  // namespace bramble::app::testing
