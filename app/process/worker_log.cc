#include "app/process/worker_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>

#include "app/task/task_failure.h"

namespace bramble::app {

bool WorkerLog::open(const std::string& path, long rotateAtBytes) {
  struct stat status {};
  if (::stat(path.c_str(), &status) == 0 && status.st_size > rotateAtBytes) {
    (void)::rename(path.c_str(), (path + ".1").c_str());
  }
  fd_.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
  return static_cast<bool>(fd_);
}

void WorkerLog::write(std::string_view message) {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ [%d] ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(millis),
                static_cast<int>(::gettid()));
  std::string line = stamp + oneLine(message) + "\n";
  const std::lock_guard hold(mutex_);
  if (!fd_) return;
  // One write per line: O_APPEND keeps lines whole even when an older
  // worker's last lines are still being written.
  (void)!::write(fd_.get(), line.data(), line.size());
}

}  // namespace bramble::app
