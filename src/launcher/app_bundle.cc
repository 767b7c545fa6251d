#include "launcher/app_bundle.h"

#include <algorithm>

#include "base/file_path.h"

namespace bramble {
namespace {

bool passesBundleTest(PlatformServices& platform, const std::string& location) {
  std::string extension = path::extension(location);
  std::ranges::transform(extension, extension.begin(),
                         [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return extension == "app" && platform.fileExists(location);
}

std::optional<std::string> walkUpToBundle(PlatformServices& platform, std::string location) {
  while (location != "/" && location != ".") {
    if (passesBundleTest(platform, location)) return location;
    location = path::removeLastComponent(location);
  }
  return std::nullopt;
}

/// The absolute, standardized form of a user's path, as the walk starts from it.
std::string walkStart(PlatformServices& platform, std::string_view path) {
  if (path.starts_with('/')) return path::standardize(path);
  auto directory = platform.currentDirectory();
  if (!directory) return std::string(path);
  return path::standardize(path::makeAbsolute(path, *directory));
}

void note(std::vector<std::string>* lookedAt, std::string line) {
  if (lookedAt != nullptr) lookedAt->push_back(std::move(line));
}

}  // namespace

std::optional<std::string> normalizeAppBundleCandidate(PlatformServices& platform, std::string_view path) {
  std::string absolute(path);
  if (!path.starts_with('/')) {
    // Without a working directory a relative path names nothing we could
    // find safely.
    auto directory = platform.currentDirectory();
    if (!directory) return std::nullopt;
    absolute = path::makeAbsolute(path, *directory);
  }
  return walkUpToBundle(platform, path::standardize(absolute));
}

std::optional<std::string> enclosingAppBundle(PlatformServices& platform) {
  auto executable = platform.executablePath();
  if (!executable) return std::nullopt;
  return walkUpToBundle(platform, path::removeLastComponent(path::standardize(*executable)));
}

std::optional<std::string> resolveAppBundle(PlatformServices& platform,
                                            const std::optional<std::string>& appBundleOption,
                                            std::vector<std::string>* lookedAt) {
  if (appBundleOption) {
    auto bundle = normalizeAppBundleCandidate(platform, *appBundleOption);
    if (!bundle) {
      note(lookedAt, std::string(kAppBundleOption) + ": no .app at or above " + walkStart(platform, *appBundleOption));
    }
    return bundle;
  }

  if (auto fromEnvironment = platform.environmentValue(std::string(kAppPathVariable));
      fromEnvironment && !fromEnvironment->empty()) {
    if (auto bundle = normalizeAppBundleCandidate(platform, *fromEnvironment)) return bundle;
    note(lookedAt, std::string(kAppPathVariable) + ": no .app at or above " + walkStart(platform, *fromEnvironment));
  }

  if (auto enclosing = enclosingAppBundle(platform)) return enclosing;
  if (auto executable = platform.executablePath()) {
    note(lookedAt, "around the tool: no .app at or above " + path::removeLastComponent(path::standardize(*executable)));
  }

  std::vector<std::string> candidates;
  if (auto executable = platform.executablePath()) {
    const std::string toolDirectory = path::removeLastComponent(*executable);
    candidates.push_back(path::appendComponent(toolDirectory, kAppBundleName));
    candidates.push_back(path::appendComponent(path::removeLastComponent(toolDirectory), kAppBundleName));
  }
  candidates.emplace_back(kDefaultAppLocation);
  for (const std::string& candidate : candidates) {
    if (platform.fileExists(candidate)) return candidate;
    note(lookedAt, candidate + ": not found");
  }
  return std::nullopt;
}

std::optional<std::string> workerExecutableURL(PlatformServices& platform, std::string_view bundle) {
  std::string executable = path::appendComponent(bundle, kWorkerExecutableSubpath);
  if (!platform.fileExists(executable)) return std::nullopt;
  return executable;
}

}  // namespace bramble
