// The part of "--task-status" that reads one task file, timed in one process
// so that process start-up does not drown it: the store lock taken, the file
// read and decoded, the lock released, for every task file of the store in
// turn. Prints the mean per read in microseconds of wall and processor time.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/posix_platform_services.h"
#include "store/container.h"
#include "store/task_files.h"
#include "store/task_listing.h"

namespace {

double processorSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main() {
  bramble::PosixPlatformServices platform;
  auto directory = bramble::ensureContainerDirectory(platform, bramble::kTasksDirectoryName);
  if (!directory) return 1;
  auto entries = platform.listDirectory(*directory);
  if (!entries) return 1;
  std::vector<bramble::Uuid> ids;
  for (const auto& entry : *entries) {
    if (bramble::isTaskFileName(entry.name)) ids.push_back(*bramble::Uuid::parse(entry.name.substr(0, 36)));
  }
  if (ids.empty()) return 1;
  const auto start = std::chrono::steady_clock::now();
  const double cpuStart = processorSeconds();
  for (const bramble::Uuid& id : ids) {
    auto loaded = bramble::withTaskStoreLock(platform, [&] { return bramble::loadTask(platform, id); });
    if (!loaded || !*loaded) return 1;
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = processorSeconds() - cpuStart;
  std::printf("%.2f %.2f\n", wall / static_cast<double>(ids.size()) * 1e6, cpu / static_cast<double>(ids.size()) * 1e6);
  return 0;
}
