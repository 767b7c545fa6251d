#include "base/decimal.h"

#include <cmath>
#include <cstdlib>
#include <string>

namespace bramble {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

/// The length of the longest prefix of `text` shaped as a decimal number:
/// digits, a fraction, an exponent. Zero when there is no digit before the
/// exponent.
std::size_t decimalLength(std::string_view text) {
  std::size_t at = 0;
  std::size_t digits = 0;
  while (at < text.size() && isDigit(text[at])) ++at, ++digits;
  if (at < text.size() && text[at] == '.') {
    ++at;
    while (at < text.size() && isDigit(text[at])) ++at, ++digits;
  }
  if (digits == 0) return 0;
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    std::size_t exponent = at + 1;
    if (exponent < text.size() && (text[exponent] == '+' || text[exponent] == '-')) ++exponent;
    if (exponent < text.size() && isDigit(text[exponent])) {
      while (exponent < text.size() && isDigit(text[exponent])) ++exponent;
      at = exponent;
    }
  }
  return at;
}

}  // namespace

std::optional<double> takeDecimal(std::string_view& text) {
  const std::size_t length = decimalLength(text);
  if (length == 0) return std::nullopt;
  // The shape is checked above, so strtod reads exactly these characters.
  // The tool and the worker never change the C locale's decimal point.
  // (The library's own from_chars for floating point would pull in the
  // maths library, whose loading costs every run of the tool.)
  const std::string number(text.substr(0, length));
  char* end = nullptr;
  const double value = std::strtod(number.c_str(), &end);
  if (end != number.c_str() + number.size() || !std::isfinite(value)) return std::nullopt;
  text.remove_prefix(length);
  return value;
}

double toMilliseconds(double seconds) {
  if (!(seconds > -1e12 && seconds < 1e12)) return seconds;
  return static_cast<double>(roundToWhole(seconds * 1000)) / 1000;
}

long long roundToWhole(double value) {
  // The whole part is exact, and so is the fraction left over.
  const auto whole = static_cast<long long>(value);
  const double fraction = value - static_cast<double>(whole);
  if (fraction >= 0.5) return whole + 1;
  if (fraction <= -0.5) return whole - 1;
  return whole;
}

}  // namespace bramble
