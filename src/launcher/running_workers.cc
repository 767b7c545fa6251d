/*
 * Tells whether a worker for this user is already running, by two independent routes. One filters
 * the platform's process list by bundle identifier, then by user, program directory and HOME; the
 * other asks who holds the instance lock and reads no process list here. Both are snapshots that
 * may be outdated once returned.
 */
#include "launcher/running_workers.h"

#include <map>

#include "base/file_path.h"
#include "launcher/app_bundle.h"
#include "store/container.h"

namespace bramble {

bool servesOurTasks(const RunningApplication& instance, const std::optional<std::string>& ourHome) {
  if (instance.terminated || !instance.sameUser) return false;
  const std::string programDirectory = path::removeLastComponent(instance.executablePath);
  if (programDirectory != path::appendComponent(instance.bundlePath, "Contents/MacOS")) return false;
  // Both sides may be absent: two missing HOMEs compare equal, a missing and a set one do not.
  return !instance.environmentKnown || instance.home == ourHome;
}

std::vector<int> liveWorkers(LauncherSystem system, const std::string& bundle) {
  std::vector<int> live;
  const auto identifier = bundleIdentifier(system, bundle);
  // Without this exit, none would equal none below, and bundles that declare no identifier would
  // match.
  if (!identifier) return live;
  const std::optional<std::string> ourHome = system.thisProcess.environmentValue("HOME");
  // Every bundle of the identifier counts, wherever it lies; many processes
  // of one application share a bundle, whose Info.plist is read once.
  std::map<std::string, bool> bundleMatches;
  for (const RunningApplication& instance : system.otherProcesses.runningApplications()) {
    auto known = bundleMatches.find(instance.bundlePath);
    if (known == bundleMatches.end()) {
      known =
          bundleMatches.emplace(instance.bundlePath, bundleIdentifier(system, instance.bundlePath) == identifier).first;
    }
    if (known->second && servesOurTasks(instance, ourHome)) live.push_back(instance.processId);
  }
  return live;
}

bool workerHoldsInstanceLock(LauncherSystem system) {
  return workerLockHolder(system.store(), system.otherProcesses) == WorkerLockHolder::ourWorker;
}

}  // namespace bramble
