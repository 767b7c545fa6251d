#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace bramble::utf8 {

/// One code point and the bytes it took.
struct Decoded {
  char32_t codePoint;
  std::size_t length;
};

/// Decodes the code point that starts at `text[0]`, or none for a sequence
/// that is not well-formed UTF-8: a stray or missing continuation byte, a
/// truncated sequence, an overlong form, a surrogate, or a value past
/// U+10FFFF. The one decoder that the tool's text handling and the worker's
/// documents share, so both take the same bytes as text.
std::optional<Decoded> decodeFirst(std::string_view text);

/// Appends `codePoint` (at most U+10FFFF) to `out` as UTF-8.
void append(std::string& out, char32_t codePoint);

}  // namespace bramble::utf8
