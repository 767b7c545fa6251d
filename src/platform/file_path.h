#pragma once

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

}  // namespace bramble::path
