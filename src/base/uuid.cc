/*
 * Builds, reads and writes UUIDs as 16 bytes in text order, the first two digits being bytes[0].
 */
#include "base/uuid.h"

namespace bramble {
namespace {

constexpr bool isHyphenOffset(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Uuid Uuid::fromRandomBytes(std::array<std::uint8_t, 16> random) {
  // The masks keep the low four and low six bits, so 0xFF becomes 0x4F here and 0xBF in byte 8.
  random[6] = static_cast<std::uint8_t>((random[6] & 0x0F) | 0x40);  // version 4
  random[8] = static_cast<std::uint8_t>((random[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return Uuid{random};
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  Uuid uuid;
  std::size_t byte = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (isHyphenOffset(i)) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    // Digits are read in pairs, 'A' and '7' giving 0xA7. With the length fixed at 36, the last
    // pair starts at offset 34 and the 32 digits fill exactly 16 bytes.
    const int high = hexValue(text[i]);
    const int low = isHyphenOffset(i + 1) ? -1 : hexValue(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    uuid.bytes[byte++] = static_cast<std::uint8_t>(high << 4 | low);
    i += 2;
  }
  return uuid;
}

std::string Uuid::toString() const {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Counted in bytes, not characters: the hyphen before byte 6 lands at offset 13, after twelve
    // digits and one hyphen.
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0x0F];
  }
  return text;
}

}  // namespace bramble
