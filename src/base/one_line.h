#pragma once

#include <string>
#include <string_view>

namespace bramble {

/// `text` on one line: line breaks and other control characters become
/// spaces, runs of spaces fold into one, and the ends are trimmed. What the
/// worker's documents and failure details, and the tool's exports, show of
/// a text that came from elsewhere.
std::string oneLine(std::string_view text);

}  // namespace bramble
