#pragma once

#include <optional>
#include <string_view>

namespace bramble {

/// Reads a non-negative decimal number from the start of `text` and removes
/// it from `text`: digits with an optional fraction and exponent ("12",
/// "0.5", ".5", "1e3"), no sign, no spaces, no "inf", "nan" or hexadecimal.
/// None when `text` does not start with such a number or it is not finite.
/// Independent of the locale's decimal point.
std::optional<double> takeDecimal(std::string_view& text);

/// `value` rounded to the nearest whole number, halves away from zero, as
/// `std::llround` rounds, but without the maths library, which the tool
/// does not load (every run would pay for it). `value` must be finite and
/// within the range of `long long`.
long long roundToWhole(double value);

/// `seconds` to the millisecond (0.2, not 0.19999999999999998), as the
/// segments file keeps times; a value that is not finite, or too large to
/// round, comes back as it is.
double toMilliseconds(double seconds);

}  // namespace bramble
