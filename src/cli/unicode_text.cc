#include "cli/unicode_text.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <optional>

namespace bramble::unicode {
namespace {

struct LowercaseMapping {
  char32_t codePoint;
  std::array<char32_t, 3> lower;  // unused slots are 0
};

constexpr LowercaseMapping kLowercaseTable[] = {
#include "cli/unicode_lowercase_table.inc"
};

struct Decoded {
  char32_t codePoint;
  std::size_t length;
};

/// Decodes the code point starting at `text[0]`, or none for an invalid or
/// truncated sequence.
std::optional<Decoded> decodeFirst(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return Decoded{lead, 1};
  std::size_t length;
  char32_t codePoint;
  char32_t minimum;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, codePoint = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, codePoint = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, codePoint = lead & 0x07, minimum = 0x10000;
  } else {
    return std::nullopt;
  }
  if (text.size() < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return std::nullopt;
    codePoint = codePoint << 6 | (byte(i) & 0x3F);
  }
  if (codePoint < minimum || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
    return std::nullopt;
  }
  return Decoded{codePoint, length};
}

/// Decodes the code point that ends at `text.back()`, or none.
std::optional<Decoded> decodeLast(std::string_view text) {
  // A sequence is at most 4 bytes: find its lead byte among the last four.
  for (std::size_t length = 1; length <= 4 && length <= text.size(); ++length) {
    const unsigned char candidate = static_cast<unsigned char>(text[text.size() - length]);
    if ((candidate & 0xC0) == 0x80) continue;
    auto decoded = decodeFirst(text.substr(text.size() - length));
    if (decoded && decoded->length == length) return decoded;
    return std::nullopt;
  }
  return std::nullopt;
}

void appendUtf8(std::string& out, char32_t codePoint) {
  if (codePoint < 0x80) {
    out += static_cast<char>(codePoint);
  } else if (codePoint < 0x800) {
    out += static_cast<char>(0xC0 | codePoint >> 6);
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else if (codePoint < 0x10000) {
    out += static_cast<char>(0xE0 | codePoint >> 12);
    out += static_cast<char>(0x80 | (codePoint >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | codePoint >> 18);
    out += static_cast<char>(0x80 | (codePoint >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (codePoint >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  }
}

}  // namespace

bool isWhitespaceOrNewline(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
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
          if (lower != 0) appendUtf8(out, lower);
        }
      } else {
        out.append(text.substr(0, decoded->length));
      }
    }
    text.remove_prefix(decoded->length);
  }
  return out;
}

bool isValidUtf8(std::string_view text) {
  while (!text.empty()) {
    auto decoded = decodeFirst(text);
    if (!decoded) return false;
    text.remove_prefix(decoded->length);
  }
  return true;
}

}  // namespace bramble::unicode
