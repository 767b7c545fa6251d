#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "store/store_system.h"

namespace bramble {

/// Why the worker must not use the container's directory `name` (one path
/// component, such as "CLITasks"), or none when it may: missing (it will be
/// made), or an entry of this process's user that is not a symbolic link
/// (whether it is a directory the first use finds out, as for any failure to
/// write there). A symbolic link is never followed there: whoever planted it
/// would choose where the worker writes. An entry of another user holds
/// files that this one would leave its owner unable to use. An error looking
/// it up is a reason too.
std::optional<std::string> containerDirectoryRefusal(StoreSystem store, std::string_view name);

/// The same for the container itself: missing (it will be made), or this
/// user's directory, or a symbolic link of this user's (its owner may keep
/// the container elsewhere). None also when there is no container path at
/// all; that failure is the container lookup's to report.
std::optional<std::string> containerRefusal(StoreSystem store);

}  // namespace bramble
