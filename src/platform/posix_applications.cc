// Applications and processes: bundle identifiers, running instances, the
// facts of a process, launching, running a program for its output, the
// semaphore the launcher waits on, exit.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/file_path.h"
#include "base/unique_fd.h"
#include "platform/bundle_info.h"
#include "platform/posix_platform_services.h"
#include "platform/small_file.h"

extern char** environ;

namespace bramble {
namespace {

constexpr std::string_view kLaunchOperation = "cannot launch application";

class CountingSemaphore final : public Semaphore {
 public:
  void signal() override {
    {
      const std::lock_guard lock(mutex_);
      ++count_;
    }
    available_.notify_one();
  }

  void waitUntil(MonotonicInstant deadline) override {
    std::unique_lock lock(mutex_);
    if (available_.wait_until(lock, deadline, [this] { return count_ > 0; })) --count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable available_;
  long count_ = 0;
};

// --- Running instances ------------------------------------------------------

std::string lowercased(std::string text) {
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

/// The application bundle that encloses `executable`: the innermost
/// "<name>.app" directory ("app" in any letter case) whose "Contents" holds
/// the program, at any depth below it. None for a program in no bundle.
std::optional<std::string> enclosingBundle(const std::string& executable) {
  std::string below = executable;
  std::string inner;
  while (below != "/" && !below.empty()) {
    const std::string parent = path::removeLastComponent(below);
    if (inner == "Contents" && lowercased(path::extension(below)) == "app") return below;
    inner = path::lastComponent(below);
    if (parent == below) break;
    below = parent;
  }
  return std::nullopt;
}

std::optional<std::string> executableOfProcess(const std::string& processDirectory) {
  char target[4096];
  const ssize_t length = ::readlink((processDirectory + "/exe").c_str(), target, sizeof target);
  // Kernel threads and other users' processes give an error; a full buffer
  // may mean a cut path.
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target) return std::nullopt;
  return std::string(target, static_cast<std::size_t>(length));
}

/// The kernel's mark of a process that has begun to exit ("PF_EXITING" in
/// the flags of /proc/<pid>/stat). A killed process keeps its files, and so
/// its locks, until well after it is marked: it first lets go of its memory.
constexpr unsigned long kExitingFlag = 0x4;

/// Whether a process is over or on its way out, from /proc/<pid>/stat; none
/// when the process is gone. The command name in parentheses may itself
/// hold ") ", so the fields are read after the last ')': the state letter
/// ('Z' a zombie, 'X' being reaped), then five numbers, then the flags.
std::optional<bool> processEnding(const std::string& processDirectory) {
  const auto stat = readSmallFile(processDirectory + "/stat", 64 * 1024);
  if (!stat) return std::nullopt;
  const std::size_t close = stat->rfind(')');
  if (close == std::string::npos || close + 2 >= stat->size()) return std::nullopt;
  const char state = (*stat)[close + 2];
  unsigned long flags = 0;
  const bool read = std::sscanf(stat->c_str() + close + 3, "%*d %*d %*d %*d %*d %lu", &flags) == 1;
  return state == 'Z' || state == 'X' || (read && (flags & kExitingFlag) != 0);
}

/// The value of HOME in an environment block ("NAME=value" entries, each
/// ending in a NUL byte), or none.
std::optional<std::string> homeIn(std::string_view environment) {
  while (!environment.empty()) {
    const std::size_t end = environment.find('\0');
    const std::string_view entry = environment.substr(0, end);
    if (entry.starts_with("HOME=")) return std::string(entry.substr(5));
    if (end == std::string_view::npos) break;
    environment.remove_prefix(end + 1);
  }
  return std::nullopt;
}

/// Who runs the process and, where this user may read it, its HOME.
void describeOwner(const std::string& processDirectory, RunningApplication& application) {
  struct stat owner {};
  application.sameUser = ::stat(processDirectory.c_str(), &owner) == 0 && owner.st_uid == ::geteuid();
  // Environments are small; a huge one is not an application's.
  const auto environment = readSmallFile(processDirectory + "/environ", 1024 * 1024);
  application.environmentKnown = environment && !environment->empty();
  if (application.environmentKnown) application.home = homeIn(*environment);
}

bool isProcessId(const char* name) {
  if (*name == '\0') return false;
  for (; *name != '\0'; ++name) {
    if (!std::isdigit(static_cast<unsigned char>(*name))) return false;
  }
  return true;
}

// --- Launching --------------------------------------------------------------

/// The executable that a launch of the bundle starts: the bundle's
/// CFBundleExecutable in "Contents/MacOS", or the bundle's name without its
/// extension when the key is missing. A value that is not a plain file name
/// (a slash, ".", "..") could point outside the bundle and counts as missing.
std::string launchExecutable(const std::string& bundlePath) {
  std::optional<std::string> name = bundleInfoString(bundlePath, "CFBundleExecutable");
  if (!name || name->empty() || *name == "." || *name == ".." || name->find('/') != std::string::npos) {
    name = path::lastComponent(bundlePath);
    const std::string extension = path::extension(*name);
    if (!extension.empty()) name->resize(name->size() - extension.size() - 1);
  }
  return path::appendComponent(path::appendComponent(bundlePath, "Contents/MacOS"), *name);
}

class SpawnAttributes {
 public:
  int initialize() {
    const int error = ::posix_spawnattr_init(&attributes_);
    initialized_ = error == 0;
    return error;
  }
  ~SpawnAttributes() {
    if (initialized_) ::posix_spawnattr_destroy(&attributes_);
  }
  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_{};
  bool initialized_ = false;
};

class SpawnFileActions {
 public:
  int initialize() {
    const int error = ::posix_spawn_file_actions_init(&actions_);
    initialized_ = error == 0;
    return error;
  }
  ~SpawnFileActions() {
    if (initialized_) ::posix_spawn_file_actions_destroy(&actions_);
  }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
  bool initialized_ = false;
};

/// How `spawnProgram` starts a program. Either way its standard input is the
/// null device, it inherits no descriptor above standard error, its signals
/// start unblocked and with default handling (whatever the caller's shell
/// had ignored), and the environment is passed on unchanged.
struct SpawnSetup {
  /// A session of its own (no controlling terminal, out of the caller's
  /// process group) and working directory "/".
  bool detach = false;
  /// A process group of its own, whose number is its process id, so that
  /// it can be ended with every process it starts.
  bool ownGroup = false;
  /// The descriptors that become its standard output and standard error;
  /// -1: the null device.
  int output = -1;
  int error = -1;
};

/// Starts `executable` with `arguments` as `setup` says. Failures are
/// `operation` on `subject`.
///
/// glibc reports a failed exec (missing file, no execute permission, bad
/// format) as the return value of posix_spawn, so those arrive here too.
Result<pid_t> spawnProgram(const std::string& executable, const std::vector<std::string>& arguments,
                           const SpawnSetup& setup, std::string_view operation, std::string_view subject) {
  const auto failure = [operation, subject](int error) {
    return std::unexpected(posixError(error, operation, subject));
  };

  SpawnAttributes attributes;
  if (const int error = attributes.initialize()) return failure(error);
  sigset_t noSignals;
  sigset_t allSignals;
  sigemptyset(&noSignals);
  sigfillset(&allSignals);
  const short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | (setup.detach ? POSIX_SPAWN_SETSID : 0) |
                      (setup.ownGroup ? POSIX_SPAWN_SETPGROUP : 0);
  if (const int error = ::posix_spawnattr_setflags(attributes.get(), flags)) return failure(error);
  if (setup.ownGroup) {
    if (const int error = ::posix_spawnattr_setpgroup(attributes.get(), 0)) return failure(error);
  }
  if (const int error = ::posix_spawnattr_setsigmask(attributes.get(), &noSignals)) {
    return failure(error);
  }
  if (const int error = ::posix_spawnattr_setsigdefault(attributes.get(), &allSignals)) {
    return failure(error);
  }

  SpawnFileActions actions;
  if (const int error = actions.initialize()) return failure(error);
  if (const int error = ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0)) {
    return failure(error);
  }
  for (const auto& [stream, target] : {std::pair{STDOUT_FILENO, setup.output}, std::pair{STDERR_FILENO, setup.error}}) {
    const int error = target < 0 ? ::posix_spawn_file_actions_addopen(actions.get(), stream, "/dev/null", O_WRONLY, 0)
                                 : ::posix_spawn_file_actions_adddup2(actions.get(), target, stream);
    if (error != 0) return failure(error);
  }
  if (const int error = ::posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1)) {
    return failure(error);
  }
  if (setup.detach) {
    if (const int error = ::posix_spawn_file_actions_addchdir_np(actions.get(), "/")) return failure(error);
  }

  std::vector<char*> argv;
  argv.reserve(arguments.size() + 2);
  argv.push_back(const_cast<char*>(executable.c_str()));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  pid_t child = 0;
  if (const int error =
          ::posix_spawn(&child, executable.c_str(), actions.get(), attributes.get(), argv.data(), environ)) {
    return failure(error);
  }
  return child;
}

void launchAndReap(const std::string& bundlePath, const std::vector<std::string>& arguments,
                   const LaunchCompletion& completion) {
  // Detached: a caller that reads the tool's output with `$(...)` waits for
  // every holder of that pipe to close it, so the worker must hold none.
  const Result<pid_t> child =
      spawnProgram(launchExecutable(bundlePath), arguments, {.detach = true}, kLaunchOperation, bundlePath);
  if (!child) {
    completion(child.error());
    return;
  }
  completion(std::nullopt);
  // The worker is our child until this process ends, so something must reap
  // it should it exit first, or it would linger as a zombie (and count as a
  // running instance to a later look-up in the same process). This thread
  // is detached and has nothing else to do, so it waits for the worker. The
  // tool exits right after a launch, which ends this wait; the worker is then
  // handed to init, which reaps it.
  while (::waitpid(*child, nullptr, 0) < 0 && errno == EINTR) {}
}

// --- Running a program for its output ---------------------------------------

constexpr std::string_view kRunOperation = "cannot run";

/// A program started by `runProgram` in a process group of its own: the
/// group is killed (SIGKILL) and the program reaped when this object goes
/// unless it was reaped before, so that no path leaves it, or a process it
/// started, running or a zombie.
class ChildProcess {
 public:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() {
    if (!status_) {
      endGroup();
      (void)reap(0);
    }
  }

  pid_t pid() const { return pid_; }

  /// Kills every process of the program's group, the program among them.
  /// Only while the program is not reaped: until then its process id, and
  /// so the group's number, cannot go to another process.
  void endGroup() {
    if (!status_) ::kill(-pid_, SIGKILL);
  }

  /// True once the program has ended; it is left unreaped.
  bool hasEnded() const {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
  }

  /// Reaps the program once it has ended; with WNOHANG in `options`, only
  /// when it already has. Its wait status, or none while it runs (or when
  /// it cannot be waited for).
  std::optional<int> reap(int options) {
    if (status_) return status_;
    int status = 0;
    pid_t reaped = 0;
    while ((reaped = ::waitpid(pid_, &status, options)) < 0 && errno == EINTR) {}
    if (reaped == pid_) status_ = status;
    return status_;
  }

 private:
  pid_t pid_;
  std::optional<int> status_;
};

/// The read end of a pipe that a program writes one of its streams to. It
/// does not block, so that the streams can be read as they come.
struct CapturedStream {
  UniqueFd read;
  UniqueFd write;
  std::string* text = nullptr;
};

Result<CapturedStream> capture(std::string& text, const std::string& program) {
  int ends[2] = {-1, -1};
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(posixError(errno, kRunOperation, program));
  CapturedStream stream{UniqueFd(ends[0]), UniqueFd(ends[1]), &text};
  if (::fcntl(stream.read.get(), F_SETFL, O_NONBLOCK) != 0) {
    return std::unexpected(posixError(errno, kRunOperation, program));
  }
  return stream;
}

/// Reads what the stream holds now, closing it at its end, and once it has
/// carried more than `limit` bytes (setting `cut`): the first `limit` are
/// kept. 0, or the error number of a failed read.
int drain(CapturedStream& stream, std::size_t limit, bool& cut) {
  char buffer[16 * 1024];
  while (stream.read) {
    const ssize_t got = ::read(stream.read.get(), buffer, sizeof buffer);
    if (got > 0) {
      const auto count = static_cast<std::size_t>(got);
      const std::size_t room = limit - stream.text->size();
      stream.text->append(buffer, std::min(count, room));
      if (count > room) {
        // Enough: a program still writing gets SIGPIPE, as under `| head -c`.
        cut = true;
        stream.read.reset();
      }
    } else if (got == 0) {
      stream.read.reset();
    } else if (errno == EAGAIN) {
      break;
    } else if (errno != EINTR) {
      return errno;
    }
  }
  return 0;
}

/// Milliseconds from now to `deadline` for poll, rounded up so that a wait
/// does not end just short of it; 0 once it has passed.
int pollTimeout(MonotonicInstant deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 24 * 3600 * 1000));
}

}  // namespace

std::vector<RunningApplication> PosixPlatformServices::runningApplications() {
  std::vector<RunningApplication> applications;
  const std::unique_ptr<DIR, int (*)(DIR*)> processes(::opendir("/proc"), &::closedir);
  if (!processes) return applications;

  while (const dirent* entry = ::readdir(processes.get())) {
    if (!isProcessId(entry->d_name)) continue;
    const std::string directory = std::string("/proc/") + entry->d_name;
    auto executable = executableOfProcess(directory);
    if (!executable) continue;
    auto bundle = enclosingBundle(*executable);
    if (!bundle) continue;
    // A process that has ended but is not yet reaped ('Z', or 'X' while it is
    // being reaped) counts as terminated. Linux drops a zombie's executable
    // link, so such a process is seen only when it ends between the two
    // reads; earlier zombies were already skipped above.
    const auto ending = processEnding(directory);
    if (!ending) continue;
    RunningApplication application;
    const std::string_view name(entry->d_name);
    std::from_chars(name.data(), name.data() + name.size(), application.processId);
    application.terminated = *ending;
    application.bundlePath = std::move(*bundle);
    application.executablePath = std::move(*executable);
    describeOwner(directory, application);
    applications.push_back(std::move(application));
  }
  return applications;
}

std::vector<LockHolder> PosixPlatformServices::fileLockHolders(const std::string& path) {
  std::vector<LockHolder> holders;
  struct stat file {};
  if (::stat(path.c_str(), &file) != 0) return holders;
  // One line per lock: "<id>: FLOCK  ADVISORY  WRITE <pid> <major>:<minor>:<inode> 0 EOF",
  // major and minor in hexadecimal; a process waiting for a lock is listed
  // after it with "->" and holds nothing.
  const auto locks = readSmallFile("/proc/locks", 16 * 1024 * 1024);
  if (!locks) return holders;
  // Read with sscanf rather than streams: streams would bring the locale's
  // start-up work into every run of the tool.
  for (std::size_t start = 0; start < locks->size();) {
    std::size_t end = locks->find('\n', start);
    if (end == std::string::npos) end = locks->size();
    const std::string line = locks->substr(start, end - start);
    start = end + 1;
    char type[16] = {};
    long processId = 0;
    unsigned major = 0, minor = 0;
    unsigned long long inode = 0;
    if (std::sscanf(line.c_str(), "%*s %15s", type) != 1 || std::string_view(type) == "->") continue;
    if (std::sscanf(line.c_str(), "%*s %*s %*s %*s %ld %x:%x:%llu", &processId, &major, &minor, &inode) != 4 ||
        processId <= 0) {
      continue;
    }
    if (major != ::major(file.st_dev) || minor != ::minor(file.st_dev) || inode != file.st_ino) continue;
    const std::string directory = "/proc/" + std::to_string(processId);
    LockHolder holder;
    holder.processId = static_cast<int>(processId);
    const auto ending = processEnding(directory);
    holder.running = ending && !*ending;
    struct stat owner {};
    holder.sameUser = ::stat(directory.c_str(), &owner) == 0 && owner.st_uid == ::geteuid();
    holders.push_back(holder);
  }
  return holders;
}

void PosixPlatformServices::openApplication(const std::string& bundlePath, const std::vector<std::string>& arguments,
                                            LaunchCompletion completion) {
  try {
    // The completion is copied, not moved, so that it is still here to report
    // a thread that could not be started.
    std::thread(launchAndReap, bundlePath, arguments, completion).detach();
  } catch (const std::system_error& error) {
    completion(posixError(error.code().value(), kLaunchOperation, bundlePath));
  }
}

Result<ProgramOutcome> PosixPlatformServices::runProgram(const std::string& program,
                                                         const std::vector<std::string>& arguments,
                                                         MonotonicInstant deadline, std::size_t outputLimit) {
  const auto failure = [&program](int error) { return std::unexpected(posixError(error, kRunOperation, program)); };
  ProgramOutcome outcome;
  auto output = capture(outcome.standardOutput, program);
  if (!output) return std::unexpected(std::move(output.error()));
  auto error = capture(outcome.standardError, program);
  if (!error) return std::unexpected(std::move(error.error()));
  const Result<pid_t> started =
      spawnProgram(program, arguments, {.ownGroup = true, .output = output->write.get(), .error = error->write.get()},
                   kRunOperation, program);
  if (!started) return std::unexpected(started.error());
  ChildProcess child(*started);
  // Only the program holds the write ends now, so the streams end with it.
  output->write.reset();
  error->write.reset();
  // Readable once the program has ended, also while a process it left in
  // the background keeps its streams open. Without one (an old kernel), the
  // program is looked at every few milliseconds once its streams are closed.
  const UniqueFd ended(static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0)));

  bool done = false;
  while (!done) {
    const int timeout = pollTimeout(deadline);
    if (timeout == 0) {
      outcome.timedOut = true;
      break;
    }
    const bool blind = !ended && !output->read && !error->read;
    pollfd watched[] = {{output->read ? output->read.get() : -1, POLLIN, 0},
                        {error->read ? error->read.get() : -1, POLLIN, 0},
                        {ended ? ended.get() : -1, POLLIN, 0}};
    const int ready = ::poll(watched, 3, blind ? std::min(timeout, 10) : timeout);
    if (ready < 0 && errno != EINTR) return failure(errno);
    if (ready <= 0 && !blind) continue;
    // What the program wrote before it ended is in the pipes by now.
    done = blind ? child.hasEnded() : watched[2].revents != 0;
    for (CapturedStream* stream : {&*output, &*error}) {
      if (const int read = drain(*stream, outputLimit, outcome.outputCut); read != 0) return failure(read);
    }
  }
  // Whatever the program started goes with it (or with it at the deadline),
  // while its unreaped process still holds the group's number.
  child.endGroup();
  const std::optional<int> status = child.reap(0);
  if (!status) return failure(ECHILD);
  if (WIFEXITED(*status)) outcome.exitStatus = WEXITSTATUS(*status);
  if (WIFSIGNALED(*status)) outcome.signal = WTERMSIG(*status);
  return outcome;
}

std::shared_ptr<Semaphore> PosixPlatformServices::makeSemaphore() { return std::make_shared<CountingSemaphore>(); }

MonotonicInstant PosixPlatformServices::monotonicNow() { return std::chrono::steady_clock::now(); }

std::optional<ProcessFacts> PosixPlatformServices::processFacts(int processId) {
  if (processId <= 0) return std::nullopt;
  const std::string directory = "/proc/" + std::to_string(processId);
  // Another user's program cannot be seen: its link cannot be read.
  std::optional<std::string> executable = executableOfProcess(directory);
  if (!executable) return std::nullopt;
  // The mark the kernel adds when the program file was removed or replaced
  // since (a rebuild while the process runs).
  constexpr std::string_view kDeleted = " (deleted)";
  if (executable->ends_with(kDeleted)) executable->resize(executable->size() - kDeleted.size());
  const std::optional<bool> ending = processEnding(directory);
  if (!ending) return std::nullopt;
  return ProcessFacts{std::move(*executable), *ending};
}

}  // namespace bramble
