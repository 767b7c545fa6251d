/*
 * Looks options up by exact name in the raw argument list, the element after a name being its
 * value.
 */
#include "cli/arguments.h"

#include <algorithm>

#include "cli/unicode_text.h"

namespace bramble {
namespace {

std::optional<std::string> usableValue(std::string_view element) {
  const std::string_view trimmed = unicode::trimWhitespaceAndNewlines(element);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

std::optional<std::string> optionValue(std::string_view name, const Arguments& arguments) {
  // The end check must come first, since std::next may not step past the end.
  auto found = std::ranges::find(arguments, name);
  if (found == arguments.end() || std::next(found) == arguments.end()) return std::nullopt;
  return usableValue(*std::next(found));
}

std::vector<std::string> optionValues(std::string_view name, const Arguments& arguments) {
  std::vector<std::string> values;
  for (std::size_t i = 0; i < arguments.size();) {
    if (arguments[i] != name) {
      ++i;
      continue;
    }
    if (i + 1 == arguments.size()) break;
    if (auto value = usableValue(arguments[i + 1])) values.push_back(std::move(*value));
    // Steps over the value too: in "--audio --audio a.wav" the second "--audio" is the value of
    // the first, and "a.wav" is not collected.
    i += 2;
  }
  return values;
}

bool hasArgument(const Arguments& arguments, std::string_view text) {
  return std::ranges::find(arguments, text) != arguments.end();
}

}  // namespace bramble
