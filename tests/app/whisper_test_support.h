#pragma once

#include <cstdint>
#include <cstring>
#include <string>

namespace bramble::app::testing {

/// The Whisper models the build generates (random weights, real shapes):
/// "generated-mini.en.bin" (one narrow layer each side, English only),
/// "generated-tiny.en.bin" and "generated-tiny.bin" (multilingual).
inline std::string generatedWhisperModel(const std::string& name) {
  return std::string(BRAMBLE_WHISPER_MODELS_DIR) + "/" + name;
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
