#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

/// Locations are absolute file-system paths held as text. These helpers do
/// text work only; none of them touches the file system.
namespace bramble::path {

/// `path` unchanged when it starts with "/", otherwise `directory` + "/" + `path`.
std::string makeAbsolute(std::string_view path, std::string_view directory);

/// Folds "." and ".." components and repeated or trailing slashes of an
/// absolute path; ".." at the root stays at the root.
std::string standardize(std::string_view path);

/// `directory` + "/" + `component`, without doubling a slash.
std::string appendComponent(std::string_view directory, std::string_view component);

/// The path without its last component: "/a/b" -> "/a", "/a" -> "/", "/" -> "/".
std::string removeLastComponent(std::string_view path);

/// The last component: "/a/b.app" -> "b.app"; "/" -> "/".
std::string lastComponent(std::string_view path);

/// The text after the last "." of the last component, or "" when there is
/// none or the only dot starts the name (".profile" has no extension).
std::string extension(std::string_view path);

/// How many letters and digits end the name of an atomic write's temporary.
inline constexpr std::size_t kTemporarySuffixLength = 8;

/// The name of the temporary that an atomic write of the file `name` goes
/// through, next to it: "." + `name` + ".tmp-" + `suffix` (meant to be
/// `kTemporarySuffixLength` letters or digits). Only the first 200 bytes of
/// `name` are kept, so that the temporary's name stays within the file
/// system's limit whenever the target's does.
std::string temporaryName(std::string_view name, std::string_view suffix);

/// For a name that `temporaryName` makes with a suffix of
/// `kTemporarySuffixLength` letters or digits, the target's name it was made
/// from (shortened as there); nothing for any other name.
std::optional<std::string_view> temporaryTarget(std::string_view name);

}  // namespace bramble::path
