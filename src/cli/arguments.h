#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bramble {

/// The process's arguments exactly as received, the program path at 0.
/// Options are found by name anywhere in the list; there is no parser.
using Arguments = std::vector<std::string>;

/// The trimmed value after the first occurrence of `name`, or none when the
/// name is missing, is the last element, or is followed by a blank element.
/// Later occurrences are never consulted.
std::optional<std::string> optionValue(std::string_view name, const Arguments& arguments);

/// The trimmed, non-blank values after every occurrence of `name`, in order.
/// An element taken as a value is not examined as a name.
std::vector<std::string> optionValues(std::string_view name, const Arguments& arguments);

/// Whether some element equals `text` exactly.
bool hasArgument(const Arguments& arguments, std::string_view text);

}  // namespace bramble
