#include "app/process/worker_log.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "app/task/task_failure.h"

namespace bramble::app {
namespace {

/// The descriptor a crash writes its line to, or -1.
std::atomic<int> crashLogDescriptor = -1;

UniqueFd openForAppending(const std::string& path) {
  return UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// What a crash handler writes, built without anything that is not safe in
// a signal handler: no allocation, no locale, no stdio.

struct LineBuffer {
  char text[128];
  std::size_t size = 0;

  void add(const char* part) {
    while (*part != '\0' && size < sizeof text) text[size++] = *part++;
  }
  void digits(long long value, int width) {
    char reversed[24];
    int count = 0;
    do {
      reversed[count++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value > 0 && count < 20);
    for (int pad = count; pad < width && size < sizeof text; ++pad) text[size++] = '0';
    while (count > 0 && size < sizeof text) text[size++] = reversed[--count];
  }
};

/// The civil date of a day count from 1970-01-01 (H. Hinnant's algorithm).
void civilDate(long long days, long long& year, int& month, int& day) {
  days += 719468;
  const long long era = (days >= 0 ? days : days - 146096) / 146097;
  const long long dayOfEra = days - era * 146097;
  const long long yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const long long dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const long long shifted = (5 * dayOfYear + 2) / 153;
  day = static_cast<int>(dayOfYear - (153 * shifted + 2) / 5 + 1);
  month = static_cast<int>(shifted < 10 ? shifted + 3 : shifted - 9);
  year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
}

const char* crashName(int signal) {
  switch (signal) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGFPE:
      return "SIGFPE";
    case SIGILL:
      return "SIGILL";
    default:
      return "SIGABRT";
  }
}

void logCrash(int signal) {
  const int fd = crashLogDescriptor.load();
  if (fd >= 0) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    long long year = 0;
    int month = 0;
    int day = 0;
    civilDate(now.tv_sec / 86400, year, month, day);
    const long long second = now.tv_sec % 86400;
    LineBuffer line;
    // "2026-01-31T09:30:00.123Z [1234] worker stopped by SIGSEGV", as
    // `write` stamps its lines.
    line.digits(year, 4);
    line.add("-");
    line.digits(month, 2);
    line.add("-");
    line.digits(day, 2);
    line.add("T");
    line.digits(second / 3600, 2);
    line.add(":");
    line.digits(second / 60 % 60, 2);
    line.add(":");
    line.digits(second % 60, 2);
    line.add(".");
    line.digits(now.tv_nsec / 1'000'000, 3);
    line.add("Z [");
    line.digits(::gettid(), 0);
    line.add("] worker stopped by ");
    line.add(crashName(signal));
    line.add("\n");
    (void)!::write(fd, line.text, line.size);
  }
  // The handler was reset to the default on entry: the signal, raised
  // again, ends the process as it would have.
  ::raise(signal);
}

}  // namespace

bool WorkerLog::open(const std::string& path, long rotateAtBytes) {
  const std::lock_guard hold(mutex_);
  path_ = path;
  rotateAtBytes_ = rotateAtBytes;
  struct stat status {};
  if (::stat(path.c_str(), &status) == 0 && status.st_size > rotateAtBytes) {
    (void)::rename(path.c_str(), (path + ".1").c_str());
  }
  fd_ = openForAppending(path);
  if (logsCrashes_) crashLogDescriptor = fd_.get();
  return static_cast<bool>(fd_);
}

void WorkerLog::redirect(std::vector<int> descriptors) {
  const std::lock_guard hold(mutex_);
  redirected_ = std::move(descriptors);
  if (!fd_) return;
  for (const int descriptor : redirected_) (void)::dup2(fd_.get(), descriptor);
}

void WorkerLog::logCrashes() {
  {
    const std::lock_guard hold(mutex_);
    logsCrashes_ = true;
    crashLogDescriptor = fd_ ? fd_.get() : -1;
  }
  struct sigaction action {};
  action.sa_handler = logCrash;
  action.sa_flags = SA_RESETHAND | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  for (const int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) (void)::sigaction(signal, &action, nullptr);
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
  rotateIfFull();
}

void WorkerLog::rotateIfFull() {
  struct stat current {};
  if (::fstat(fd_.get(), &current) != 0 || current.st_size <= rotateAtBytes_) return;
  // Another worker may have moved this file aside already (an older one's
  // last lines go on into it): then only the fresh file is opened.
  struct stat atPath {};
  if (::stat(path_.c_str(), &atPath) == 0 && sameFile(atPath, current)) {
    (void)::rename(path_.c_str(), (path_ + ".1").c_str());
  }
  UniqueFd fresh = openForAppending(path_);
  if (!fresh) return;  // the old file takes the lines until a fresh one opens
  for (const int descriptor : redirected_) (void)::dup2(fresh.get(), descriptor);
  if (logsCrashes_) crashLogDescriptor = fresh.get();
  fd_ = std::move(fresh);
}

}  // namespace bramble::app
