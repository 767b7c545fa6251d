#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/launcher_system.h"

namespace bramble {

inline constexpr std::string_view kAppBundleOption = "--app-bundle";
inline constexpr std::string_view kAppPathVariable = "BRAMBLE_APP_PATH";
inline constexpr std::string_view kAppBundleName = "Bramble.app";
inline constexpr std::string_view kDefaultAppLocation = "/Applications/Bramble.app";
inline constexpr std::string_view kWorkerExecutableSubpath = "Contents/MacOS/Bramble";

/// Finds the application bundle, trying in order: the "--app-bundle" value
/// (`appBundleOption`, as the command line gave it; final even when it
/// yields none), $BRAMBLE_APP_PATH, the bundle enclosing the running tool,
/// then "Bramble.app" beside the tool, one level up, and the default location.
/// When `lookedAt` is given, one line per place tried is appended to it, in
/// the order tried, so that a failure can tell the user where to look.
std::optional<std::string> resolveAppBundle(LauncherSystem system, const std::optional<std::string>& appBundleOption,
                                            std::vector<std::string>* lookedAt = nullptr);

/// The nearest location at or above `path` (made absolute against the working
/// directory, "." and ".." folded) whose extension is "app" in any case and
/// at which something exists. The root is never a result.
std::optional<std::string> normalizeAppBundleCandidate(LauncherSystem system, std::string_view path);

/// The nearest bundle above the running executable's directory, or none.
std::optional<std::string> enclosingAppBundle(LauncherSystem system);

/// The identifier the bundle at `bundlePath` declares (CFBundleIdentifier in
/// its "Contents/Info.plist", XML or binary), or none when the file is
/// missing or unreadable, or is no property list declaring one.
std::optional<std::string> bundleIdentifier(LauncherSystem system, const std::string& bundlePath);

/// The path "<bundle>/Contents/MacOS/Bramble" (a path, despite the name)
/// when something exists there, or none.
std::optional<std::string> workerExecutableURL(LauncherSystem system, std::string_view bundle);

}  // namespace bramble
