/*
 * Holds back each space until another kept byte follows, so neither end gets one.
 */
#include "base/one_line.h"

namespace bramble {

std::string oneLine(std::string_view text) {
  std::string line;
  line.reserve(text.size());
  bool pendingSpace = false;
  for (const char c : text) {
    // Where char is signed, UTF-8 bytes would otherwise compare below 0x20.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F || c == ' ') {
      pendingSpace = !line.empty();
      continue;
    }
    if (pendingSpace) line += ' ';
    pendingSpace = false;
    line += c;
  }
  return line;
}

}  // namespace bramble
