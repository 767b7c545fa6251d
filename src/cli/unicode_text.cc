/*
 * Trims and lower-cases UTF-8 text one code point at a time, without consulting the locale. Both
 * operations peel decoded code points off a shrinking view, but treat a failed decode differently:
 * trimming stops there, while lower-casing copies one byte and goes on. Trimming returns a view
 * into the caller's bytes, which must outlive it; lower-casing builds a new string.
 */
#include "cli/unicode_text.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <optional>

#include "base/utf8.h"

namespace bramble::unicode {
namespace {

struct LowercaseMapping {
  char32_t codePoint;
  std::array<char32_t, 3> lower;  // unused slots are 0
};

// Rows must ascend by codePoint: toLower finds them by binary search and could miss a row that is
// out of order.
constexpr LowercaseMapping kLowercaseTable[] = {
#include "cli/unicode_lowercase_table.inc"
};

using utf8::Decoded;
using utf8::decodeFirst;

/// Decodes the code point that ends at `text.back()`, or none.
std::optional<Decoded> decodeLast(std::string_view text) {
  // A sequence is at most 4 bytes: find its lead byte among the last four.
  for (std::size_t length = 1; length <= 4 && length <= text.size(); ++length) {
    const unsigned char candidate = static_cast<unsigned char>(text[text.size() - length]);
    if ((candidate & 0xC0) == 0x80) continue;
    auto decoded = decodeFirst(text.substr(text.size() - length));
    // The sequence must end exactly at the end of the text. For the bytes 41 80 the lead found at
    // length 2 is "A", which decodes with length 1, so the stray 80 yields none and stays in
    // place.
    if (decoded && decoded->length == length) return decoded;
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

bool isWhitespaceOrNewline(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trimWhitespaceAndNewlines(std::string_view text) {
  while (auto first = decodeFirst(text)) {
    if (!isWhitespaceOrNewline(first->codePoint)) break;
    text.remove_prefix(first->length);
  }
  while (auto last = decodeLast(text)) {
    if (!isWhitespaceOrNewline(last->codePoint)) break;
    text.remove_suffix(last->length);
  }
  return text;
}

std::string toLower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    auto decoded = decodeFirst(text);
    if (!decoded) {
      out += text.front();
      text.remove_prefix(1);
      continue;
    }
    const char32_t c = decoded->codePoint;
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c + 32);
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      auto found = std::lower_bound(std::begin(kLowercaseTable), std::end(kLowercaseTable), c,
                                    [](const LowercaseMapping& row, char32_t key) { return row.codePoint < key; });
      if (found != std::end(kLowercaseTable) && found->codePoint == c) {
        for (char32_t lower : found->lower) {
          if (lower != 0) utf8::append(out, lower);
        }
      } else {
        // No row means the code point has no lower-case form here, so its original bytes are kept.
        out.append(text.substr(0, decoded->length));
      }
    }
    text.remove_prefix(decoded->length);
  }
  return out;
}

}  // namespace bramble::unicode
