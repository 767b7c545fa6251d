/*
 * Locates the application bundle and reads from it what the launcher needs. The option, the
 * environment value and the tool's own location share one upward walk to the nearest ".app", while
 * the fixed candidates are only checked for existence. Nothing is cached: each call asks the file
 * system again, so a bundle found earlier may be gone when its identifier or worker program is
 * looked up.
 */
#include "launcher/app_bundle.h"

#include <algorithm>

#include "base/file_path.h"
#include "platform/bundle_info.h"

namespace bramble {
namespace {

// The extension is compared first, so a location with another one costs no file lookup. Only ASCII
// letters are folded: "APP" and "App" both pass.
bool passesBundleTest(LauncherSystem system, const std::string& location) {
  std::string extension = path::extension(location);
  std::ranges::transform(extension, extension.begin(),
                         [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return extension == "app" && system.files.fileExists(location);
}

// Tests the location itself, then each parent, so the innermost bundle wins:
// "/A/B.app/Contents/MacOS" goes to "/A/B.app/Contents", then "/A/B.app". Reaching "/" or "." ends
// the walk untested.
std::optional<std::string> walkUpToBundle(LauncherSystem system, std::string location) {
  while (location != "/" && location != ".") {
    if (passesBundleTest(system, location)) return location;
    location = path::removeLastComponent(location);
  }
  return std::nullopt;
}

/// The absolute, standardized form of a user's path, as the walk starts from it.
std::string walkStart(LauncherSystem system, std::string_view path) {
  if (path.starts_with('/')) return path::standardize(path);
  auto directory = system.thisProcess.currentDirectory();
  // The result only goes into messages, so the text as typed will do here, where
  // normalizeAppBundleCandidate gives up.
  if (!directory) return std::string(path);
  return path::standardize(path::makeAbsolute(path, *directory));
}

void note(std::vector<std::string>* lookedAt, std::string line) {
  if (lookedAt != nullptr) lookedAt->push_back(std::move(line));
}

}  // namespace

std::optional<std::string> normalizeAppBundleCandidate(LauncherSystem system, std::string_view path) {
  std::string absolute(path);
  if (!path.starts_with('/')) {
    // Without a working directory a relative path names nothing we could
    // find safely.
    auto directory = system.thisProcess.currentDirectory();
    if (!directory) return std::nullopt;
    absolute = path::makeAbsolute(path, *directory);
  }
  // Folding must come before the walk: cutting the last component off an unfolded "/a/x.app/.."
  // would give "/a/x.app", a bundle the path does not lie in.
  return walkUpToBundle(system, path::standardize(absolute));
}

std::optional<std::string> enclosingAppBundle(LauncherSystem system) {
  auto executable = system.thisProcess.executablePath();
  if (!executable) return std::nullopt;
  return walkUpToBundle(system, path::removeLastComponent(path::standardize(*executable)));
}

std::optional<std::string> resolveAppBundle(LauncherSystem system, const std::optional<std::string>& appBundleOption,
                                            std::vector<std::string>* lookedAt) {
  // Returning here in both cases keeps a mistyped option from silently selecting another copy of
  // the application.
  if (appBundleOption) {
    auto bundle = normalizeAppBundleCandidate(system, *appBundleOption);
    if (!bundle) {
      note(lookedAt, std::string(kAppBundleOption) + ": no .app at or above " + walkStart(system, *appBundleOption));
    }
    return bundle;
  }

  // An empty value counts as unset. Unlike the option, a value that leads to no bundle is noted
  // and the search goes on.
  if (auto fromEnvironment = system.thisProcess.environmentValue(std::string(kAppPathVariable));
      fromEnvironment && !fromEnvironment->empty()) {
    if (auto bundle = normalizeAppBundleCandidate(system, *fromEnvironment)) return bundle;
    note(lookedAt, std::string(kAppPathVariable) + ": no .app at or above " + walkStart(system, *fromEnvironment));
  }

  if (auto enclosing = enclosingAppBundle(system)) return enclosing;
  if (auto executable = system.thisProcess.executablePath()) {
    note(lookedAt, "around the tool: no .app at or above " + path::removeLastComponent(path::standardize(*executable)));
  }

  std::vector<std::string> candidates;
  if (auto executable = system.thisProcess.executablePath()) {
    // For a tool at "/opt/b/bin/tool" this adds "/opt/b/bin/Bramble.app", then
    // "/opt/b/Bramble.app". When the executable's path is unknown, only the default location is
    // tried.
    const std::string toolDirectory = path::removeLastComponent(*executable);
    candidates.push_back(path::appendComponent(toolDirectory, kAppBundleName));
    candidates.push_back(path::appendComponent(path::removeLastComponent(toolDirectory), kAppBundleName));
  }
  candidates.emplace_back(kDefaultAppLocation);
  for (const std::string& candidate : candidates) {
    if (system.files.fileExists(candidate)) return candidate;
    note(lookedAt, candidate + ": not found");
  }
  return std::nullopt;
}

std::optional<std::string> bundleIdentifier(LauncherSystem system, const std::string& bundlePath) {
  const auto bytes =
      system.files.readFile(path::appendComponent(bundlePath, "Contents/Info.plist"), kInfoPlistSizeLimit);
  if (!bytes) return std::nullopt;
  return propertyListString(*bytes, "CFBundleIdentifier");
}

std::optional<std::string> workerExecutableURL(LauncherSystem system, std::string_view bundle) {
  std::string executable = path::appendComponent(bundle, kWorkerExecutableSubpath);
  if (!system.files.fileExists(executable)) return std::nullopt;
  return executable;
}

}  // namespace bramble
