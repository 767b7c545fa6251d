// Signals on Linux: the stop signals, taken on a thread of their own, and
// the line a crash writes before the process ends.
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "platform/posix_appending_file.h"
#include "platform/posix_platform_services.h"
#include "platform/signal_names.h"

namespace bramble {
namespace {

// --- Stop signals -------------------------------------------------------------

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

sigset_t stopSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : kStopSignals) sigaddset(&set, signal);
  return set;
}

/// Ends the process by `signal` with its default action, as if it had never
/// been blocked.
[[noreturn]] void dieBy(int signal) {
  ::signal(signal, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(signal);
  ::_exit(128 + signal);
}

class PosixStopSignals final : public StopSignals {
 public:
  PosixStopSignals() : state_(std::make_shared<State>()) {
    const sigset_t set = stopSignalSet();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  }

  ~PosixStopSignals() override {
    const std::lock_guard hold(state_->mutex);
    state_->gone = true;
    state_->requested = nullptr;
  }

  void start(std::function<void(int signal)> requested) override {
    {
      const std::lock_guard hold(state_->mutex);
      state_->requested = std::move(requested);
    }
    // Detached: it waits for a signal that may never come; the state it
    // shares outlives this object.
    std::thread([state = state_] {
      const sigset_t set = stopSignalSet();
      bool asked = false;
      for (;;) {
        int signal = 0;
        if (::sigwait(&set, &signal) != 0) continue;
        const std::lock_guard hold(state->mutex);
        if (asked || state->gone || !state->requested) dieBy(signal);
        asked = true;
        state->requested(signal);
      }
    }).detach();
  }

 private:
  struct State {
    std::mutex mutex;
    std::function<void(int)> requested;
    bool gone = false;
  };
  std::shared_ptr<State> state_;
};

// --- Crash reports ------------------------------------------------------------
// What the crash handler writes is built without anything that is not safe
// in a signal handler: no allocation, no locale, no stdio.

/// The descriptor a crash writes its line to, or -1.
std::atomic<int> crashReportDescriptor = -1;
/// What the line says before the signal's name; written only while no
/// crash report goes anywhere.
char crashReportText[65] = "";

struct LineBuffer {
  char text[160];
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

void reportCrash(int signal) {
  const int fd = crashReportDescriptor.load();
  if (fd >= 0) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    long long year = 0;
    int month = 0;
    int day = 0;
    civilDate(now.tv_sec / 86400, year, month, day);
    const long long second = now.tv_sec % 86400;
    LineBuffer line;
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
    line.add("] ");
    line.add(crashReportText);
    line.add(" ");
    // Only the crash signals reach here, and each has a name.
    const char* name = knownSignalName(signal);
    line.add(name != nullptr ? name : "SIGABRT");
    line.add("\n");
    (void)!::write(fd, line.text, line.size);
  }
  // The handler was reset to the default on entry: the signal, raised
  // again, ends the process as it would have.
  ::raise(signal);
}

}  // namespace

std::unique_ptr<StopSignals> PosixPlatformServices::holdStopSignals() { return std::make_unique<PosixStopSignals>(); }

void PosixPlatformServices::reportCrashesTo(AppendingFile* file, std::string_view what) {
  static std::once_flag installed;
  const auto* posixFile = dynamic_cast<PosixAppendingFile*>(file);
  if (posixFile == nullptr) {
    crashReportDescriptor = -1;
    return;
  }
  // The text changes only while no report can read it.
  crashReportDescriptor = -1;
  const std::size_t length = std::min(what.size(), sizeof crashReportText - 1);
  what.copy(crashReportText, length);
  crashReportText[length] = '\0';
  crashReportDescriptor = posixFile->descriptor();
  std::call_once(installed, [] {
    struct sigaction action {};
    action.sa_handler = reportCrash;
    action.sa_flags = SA_RESETHAND | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) (void)::sigaction(signal, &action, nullptr);
  });
}

}  // namespace bramble
