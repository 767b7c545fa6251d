#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace bramble {

/// A 128-bit UUID. Its text form is the canonical 36 characters
/// (8-4-4-4-12 hexadecimal digits), letters in upper case.
struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  /// A version-4 (random) UUID from 16 random bytes: the version and variant
  /// bits are set, the other 122 bits are taken as given.
  static Uuid fromRandomBytes(std::array<std::uint8_t, 16> random);

  /// Exactly 36 characters, hyphens at offsets 8, 13, 18 and 23, hexadecimal
  /// digits of either case everywhere else; anything else gives none. The
  /// version and variant bits are not examined.
  static std::optional<Uuid> parse(std::string_view text);

  /// Canonical upper-case text.
  std::string toString() const;

  friend bool operator==(const Uuid&, const Uuid&) = default;
};

}  // namespace bramble
