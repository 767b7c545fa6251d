#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/arguments.h"

namespace bramble {

/// What a command may find on its command line besides its operands.
struct CommandOptions {
  /// Options that take a value: the element after each occurrence is its.
  std::initializer_list<std::string_view> withValue = {};
  /// Options that stand alone.
  std::initializer_list<std::string_view> flags = {};
};

/// The operands of `command`: the elements that follow its first occurrence
/// up to the next one that starts with "--", in order. None, a usage error,
/// when any element but the program path is neither `command`, one of its
/// operands, nor one of `options` (with its value): an argument that a
/// command does not use would otherwise be ignored without a word, and
/// "--cancel-task A B" would cancel A alone.
std::optional<std::vector<std::string>> commandOperands(const Arguments& arguments, std::string_view command,
                                                        const CommandOptions& options = {});

}  // namespace bramble
