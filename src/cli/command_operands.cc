/*
 * Splits a command line into the operands of one command and its known options, marking each
 * element it can account for and refusing the whole line if one is left over.
 */
#include "cli/command_operands.h"

#include <algorithm>

namespace bramble {

std::optional<std::vector<std::string>> commandOperands(const Arguments& arguments, std::string_view command,
                                                        const CommandOptions& options) {
  const auto named = [](std::initializer_list<std::string_view> names, std::string_view element) {
    return std::ranges::find(names, element) != names.end();
  };
  const auto word = std::ranges::find(arguments, command);
  // This also covers an empty list, for which used[0] below would be out of range.
  if (word == arguments.end()) return std::nullopt;
  std::vector<bool> used(arguments.size(), false);
  used[0] = true;  // the program path
  std::size_t index = static_cast<std::size_t>(word - arguments.begin());
  used[index] = true;
  std::vector<std::string> operands;
  for (++index; index < arguments.size() && !arguments[index].starts_with("--"); ++index) {
    operands.push_back(arguments[index]);
    used[index] = true;
  }
  // A second occurrence of the command word is unmarked, so it is refused unless listed as an
  // option.
  for (std::size_t at = 1; at < arguments.size(); ++at) {
    if (used[at]) continue;
    if (named(options.flags, arguments[at])) {
      used[at] = true;
    } else if (named(options.withValue, arguments[at]) && at + 1 < arguments.size()) {
      // The value is taken whatever it looks like, even if it starts with "--"; an option standing
      // last has none and is refused.
      used[at] = used[at + 1] = true;
      ++at;
    } else {
      return std::nullopt;
    }
  }
  return operands;
}

}  // namespace bramble
