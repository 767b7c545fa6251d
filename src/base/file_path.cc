/*
 * Does path arithmetic on text alone, so symbolic links are not resolved and ".." simply cancels
 * the part before it. The splitting functions trim trailing slashes first, then cut at the last
 * slash left. The temporary-name pair shares one marker and one suffix length, so that a name
 * built by one can be recognised by the other.
 */
#include "base/file_path.h"

#include <algorithm>
#include <vector>

namespace bramble::path {
namespace {

// Stops at one character, so "/" and "//" both give "/" and the root never becomes empty.
std::string_view trimTrailingSlashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

constexpr std::string_view kTemporaryMarker = ".tmp-";
// With the dot, the marker and an 8-character suffix, the longest name is 1 + 200 + 5 + 8 = 214
// bytes.
constexpr std::size_t kLongestTemporaryBase = 200;

bool isAsciiLetterOrDigit(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

}  // namespace

std::string makeAbsolute(std::string_view path, std::string_view directory) {
  if (!path.empty() && path.front() == '/') return std::string(path);
  return appendComponent(directory, path);
}

std::string standardize(std::string_view path) {
  const bool absolute = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // `start` may equal the size, as after "a/": the last part is then empty and is dropped.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == ".") {
      // nothing to keep
    } else if (part == "..") {
      // A kept ".." must not be cancelled by the next one: "a/../../b" gives "../b", while "/../b"
      // gives "/b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!absolute) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string result = absolute ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) result += '/';
    result += parts[i];
  }
  // Returned, not assigned: GCC 12 warns falsely (-Wrestrict) when a literal is assigned here.
  if (result.empty()) return ".";  // absolute results hold "/"
  return result;
}

std::string appendComponent(std::string_view directory, std::string_view component) {
  std::string result(trimTrailingSlashes(directory));
  // An empty directory gets the slash too, so "" and "b" give "/b".
  if (result.empty() || result.back() != '/') result += '/';
  while (!component.empty() && component.front() == '/') component.remove_prefix(1);
  result += component;
  return result;
}

std::string removeLastComponent(std::string_view path) {
  path = trimTrailingSlashes(path);
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // "/a//b" gives "/a", not "/a/": the slashes before the last part go too.
  return std::string(trimTrailingSlashes(path.substr(0, slash + 1)));
}

std::string lastComponent(std::string_view path) {
  path = trimTrailingSlashes(path);
  // Without this, the cut after the root's only slash would give an empty name.
  if (path == "/") return "/";
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string extension(std::string_view path) {
  const std::string name = lastComponent(path);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return "";
  return name.substr(dot + 1);
}

std::string temporaryName(std::string_view name, std::string_view suffix) {
  std::string result = ".";
  result += name.substr(0, kLongestTemporaryBase);
  result += kTemporaryMarker;
  result += suffix;
  return result;
}

std::optional<std::string_view> temporaryTarget(std::string_view name) {
  // This length check comes first because the subtractions below would wrap round on a shorter
  // name.
  if (!name.starts_with('.') || name.size() < 1 + kTemporaryMarker.size() + kTemporarySuffixLength) {
    return std::nullopt;
  }
  if (!std::ranges::all_of(name.substr(name.size() - kTemporarySuffixLength), isAsciiLetterOrDigit)) {
    return std::nullopt;
  }
  // ".a.txt.tmp-Ab12Cd34" leaves "a.txt.tmp-" here and "a.txt" below. The result points into the
  // caller's `name`, so it must not outlive that text.
  const std::string_view rest = name.substr(1, name.size() - 1 - kTemporarySuffixLength);
  if (!rest.ends_with(kTemporaryMarker)) return std::nullopt;
  return rest.substr(0, rest.size() - kTemporaryMarker.size());
}

}  // namespace bramble::path
