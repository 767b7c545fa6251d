#include "app/process/worker_log.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "app/task/task_failure.h"

namespace bramble::app {
namespace {

/// What a crash's line says before the signal's name.
constexpr std::string_view kCrashLine = "worker stopped by";

}  // namespace

WorkerLog::~WorkerLog() {
  if (logsCrashes_ && platform_ != nullptr) platform_->reportCrashesTo(nullptr, kCrashLine);
}

bool WorkerLog::open(PlatformServices& platform, const std::string& path, long rotateAtBytes) {
  const std::lock_guard hold(mutex_);
  platform_ = &platform;
  path_ = path;
  rotateAtBytes_ = rotateAtBytes;
  const auto entry = platform.describeEntry(path);
  if (entry && *entry && (*entry)->size > static_cast<std::uint64_t>(rotateAtBytes)) {
    (void)platform.renameItem(path, path + ".1");
  }
  auto file = platform.openForAppending(path);
  file_ = file ? std::move(*file) : nullptr;
  if (logsCrashes_) platform.reportCrashesTo(file_.get(), kCrashLine);
  return file_ != nullptr;
}

void WorkerLog::redirect(std::vector<int> descriptors) {
  const std::lock_guard hold(mutex_);
  redirected_ = std::move(descriptors);
  if (file_) file_->redirect(redirected_);
}

void WorkerLog::logCrashes() {
  const std::lock_guard hold(mutex_);
  if (platform_ == nullptr) return;
  logsCrashes_ = true;
  platform_->reportCrashesTo(file_.get(), kCrashLine);
}

void WorkerLog::write(std::string_view message) {
  const std::lock_guard hold(mutex_);
  if (!file_) return;
  const auto now = std::chrono::floor<std::chrono::milliseconds>(platform_->now());
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis = now.time_since_epoch().count() % 1000;
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ [%d] ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(millis), platform_->threadId());
  // One append per line: lines stay whole even when an older worker's last
  // lines are still being written.
  file_->append(stamp + oneLine(message) + "\n");
  rotateIfFull();
}

void WorkerLog::rotateIfFull() {
  const std::optional<std::uint64_t> size = file_->size();
  if (!size || *size <= static_cast<std::uint64_t>(rotateAtBytes_)) return;
  // Another worker may have moved this file aside already (an older one's
  // last lines go on into it): then only the fresh file is opened.
  if (file_->stillAtPath()) (void)platform_->renameItem(path_, path_ + ".1");
  auto fresh = platform_->openForAppending(path_);
  if (!fresh) return;  // the old file takes the lines until a fresh one opens
  (*fresh)->redirect(redirected_);
  if (logsCrashes_) platform_->reportCrashesTo(fresh->get(), kCrashLine);
  file_ = std::move(*fresh);
}

}  // namespace bramble::app
