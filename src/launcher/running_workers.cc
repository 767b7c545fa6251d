#include "launcher/running_workers.h"

#include "base/file_path.h"
#include "store/container.h"

namespace bramble {

bool servesOurTasks(const RunningApplication& instance, const std::optional<std::string>& ourHome) {
  if (instance.terminated || !instance.sameUser) return false;
  const std::string programDirectory = path::removeLastComponent(instance.executablePath);
  if (programDirectory != path::appendComponent(instance.bundlePath, "Contents/MacOS")) return false;
  return !instance.environmentKnown || instance.home == ourHome;
}

std::vector<int> liveWorkers(LauncherSystem system, const std::string& bundle) {
  std::vector<int> live;
  const auto identifier = system.otherProcesses.bundleIdentifier(bundle);
  if (!identifier) return live;
  const std::optional<std::string> ourHome = system.thisProcess.environmentValue("HOME");
  for (const RunningApplication& instance : system.otherProcesses.runningApplications(*identifier)) {
    if (servesOurTasks(instance, ourHome)) live.push_back(instance.processId);
  }
  return live;
}

bool workerHoldsInstanceLock(LauncherSystem system) {
  return workerLockHolder(system.store(), system.otherProcesses) == WorkerLockHolder::ourWorker;
}

}  // namespace bramble
