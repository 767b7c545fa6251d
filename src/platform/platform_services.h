#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/instant.h"
#include "base/uuid.h"

namespace bramble {

/// A process that runs a program inside an application bundle, with the
/// facts a caller needs to judge whether it is the instance it looks for.
struct RunningApplication {
  int processId = 0;
  /// True once the process has ended, or has begun to (a zombie, or a
  /// process on its way out after a kill, counts as ended).
  bool terminated = false;
  /// The bundle that encloses the program, and the program itself with
  /// symbolic links resolved.
  std::string bundlePath;
  std::string executablePath;
  /// True when the process runs as the same user as this one.
  bool sameUser = false;
  /// Whether its environment could be read and held anything. Just after it
  /// starts a program, the system shows an empty environment for a moment.
  bool environmentKnown = false;
  /// Its HOME, or none when its environment has no HOME.
  std::optional<std::string> home;
};

/// A process that holds a lock on a file.
struct LockHolder {
  int processId = 0;
  /// Still at work: neither ended nor on its way out. A process that has
  /// begun to exit (killed, say) lets go of its locks a moment later.
  bool running = false;
  /// True when it runs as the user this process acts as.
  bool sameUser = false;
};

/// One entry of a directory listing, as the entry itself is (a symbolic
/// link is described, not followed).
struct DirectoryEntry {
  std::string name;
  bool regularFile = false;
  bool directory = false;
  bool symbolicLink = false;
  /// True when it belongs to the user this process acts as.
  bool sameUser = false;
  /// Modification and status-change times, in nanoseconds since the epoch.
  std::int64_t modifiedNs = 0;
  std::int64_t changedNs = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
};

/// Whether an atomic replacement keeps the replaced file's modification time.
/// Task files keep the moment they were enqueued that way (the record itself
/// holds whole seconds only), so the queue order survives every rewrite.
enum class KeepModificationTime { no, yes };

/// A counting semaphore that starts at zero.
class Semaphore {
 public:
  virtual ~Semaphore() = default;
  /// Adds one; wakes a waiter. Safe to call from any thread.
  virtual void signal() = 0;
  /// Blocks until a signal can be taken or the monotonic clock reaches
  /// `deadline`, whichever comes first. Which of the two happened is not told.
  virtual void waitUntil(MonotonicInstant deadline) = 0;
};

/// What a change watch saw while it waited.
struct ObservedChanges {
  /// An entry of a watched directory was written, renamed in or away, or
  /// removed (or so much happened that the system lost count).
  bool files = false;
  /// The names of those entries (of whichever watched directory).
  std::set<std::string> names;
  /// Changes were lost (too many at once, or a watched directory itself was
  /// removed or moved): only a full look tells what the directories hold.
  bool lostTrack = false;
  /// Watched processes that have ended; they are no longer watched.
  std::vector<int> endedProcesses;
  /// `ChangeWatch::wake` was called since the last wait.
  bool woken = false;

  bool empty() const { return !files && !lostTrack && endedProcesses.empty() && !woken; }
};

/// Lets a caller sleep until a watched directory changes, a watched process
/// ends or another thread wakes it. What happens between two waits is
/// reported by the next one.
class ChangeWatch {
 public:
  virtual ~ChangeWatch() = default;
  /// Watches the process until it ends; one that is already gone is reported
  /// ended by the next wait. False when processes cannot be watched here.
  virtual bool watchProcess(int processId) = 0;
  /// Makes the wait in progress, or else the next one, return with `woken`.
  /// Safe to call from any thread while another waits; wakes given before a
  /// wait fold into one.
  virtual void wake() = 0;
  /// Blocks, using no processor time, until there is something to report or
  /// the monotonic clock reaches `deadline` (none: no deadline). An empty
  /// report means the deadline passed. A deadline already passed makes it a
  /// look at what is pending that does not block. Only one thread waits.
  virtual ObservedChanges waitForChanges(std::optional<MonotonicInstant> deadline) = 0;
};

/// A file that this process appends to, such as a log.
class AppendingFile {
 public:
  virtual ~AppendingFile() = default;
  /// Appends `bytes` with one write, so that what several threads or
  /// processes append stays whole. A failure is not reported.
  virtual void append(std::string_view bytes) = 0;
  /// The size of the open file, or none when it cannot be told.
  virtual std::optional<std::uint64_t> size() = 0;
  /// True while the open file is still the one at its path: not moved
  /// aside, removed or replaced since it was opened.
  virtual bool stillAtPath() = 0;
  /// Points the given descriptors of this process (its standard output and
  /// error, say) at the file, so that whatever is written to them lands
  /// there; they stay pointed at it when this object is gone.
  virtual void redirect(const std::vector<int>& descriptors) = 0;
};

/// The signals that ask the process to stop (SIGTERM, SIGINT, SIGHUP),
/// taken on a thread of their own, so that the process can record what it
/// must before it goes instead of dying in the middle of it.
class StopSignals {
 public:
  /// From then on a stop signal ends the process at once, as by default.
  virtual ~StopSignals() = default;
  /// Waits for stop signals on a thread of its own. The first one calls
  /// `requested` there with the signal's number (it should ask for the
  /// stop, and return); a second one, or one after this object is gone,
  /// ends the process at once. A signal that came before `start` is taken
  /// now.
  virtual void start(std::function<void(int signal)> requested) = 0;
};

/// What the system tells of one process.
struct ProcessFacts {
  /// Its program, with symbolic links resolved. A program file removed or
  /// replaced since the process started it keeps the path it had.
  std::string executablePath;
  /// True once the process has ended or has begun to (a zombie, or a process
  /// on its way out after a kill, counts as ended).
  bool ended = false;
};

/// An exclusive lock on a lock file, held for as long as this object lives:
/// destroying it releases the lock and closes the file, on every path. The
/// lock belongs to the open file, so it is not re-entrant: a second lock of
/// the same file, in this process or another, waits (or is refused) while
/// this one is held. Not for use from several threads at once.
class FileLock {
 public:
  virtual ~FileLock() = default;
  /// True while the locked file is still the one at its path (same device
  /// and inode). Once it has been removed or replaced, another process can
  /// lock a new file under the same name, and this lock keeps nobody out.
  [[nodiscard]] virtual bool stillAtPath() = 0;
};

/// How a lock call meets a lock that another open file holds.
enum class LockWait {
  /// Blocks until it is free, with no time limit.
  untilFree,
  /// Gives up at once.
  no,
};

/// Whether a lock file that is a symbolic link is locked through the link,
/// or refused (the error ELOOP).
enum class LockFileLink { follow, refuse };

/// Why a lock could not be had: the step that failed and the system's error
/// ("cannot open <path>: ...", "cannot lock <path>: ...").
struct LockFailure {
  enum class Step { open, lock };
  Step step = Step::open;
  Error error;
};

/// A held lock; a null one when the lock was not waited for and another
/// open file holds it; or the failure.
using LockResult = std::expected<std::unique_ptr<FileLock>, LockFailure>;

/// How a program that `runProgram` ran ended, and what it wrote.
struct ProgramOutcome {
  /// The status it exited with; none when a signal ended it.
  std::optional<int> exitStatus;
  /// The signal that ended it (SIGKILL when it was stopped at the deadline);
  /// 0 when it exited.
  int signal = 0;
  /// True when it still ran at the deadline and was killed then.
  bool timedOut = false;
  std::string standardOutput;
  std::string standardError;
};

/// Called once, on a thread of the platform, when a launch has been carried
/// out: with the launch error, or none when the application started.
using LaunchCompletion = std::function<void(std::optional<Error>)>;

/// Every operating-system operation the tool uses. The rest of the program
/// never calls the system directly, so tests can put a fake in its place.
/// Methods are thin: they do one system operation and report its outcome;
/// deciding what to call and in which order belongs to the callers.
class PlatformServices {
 public:
  virtual ~PlatformServices() = default;

  // --- Files --------------------------------------------------------------

  /// True when anything exists at `path` (file, directory, ...); a symbolic
  /// link counts by what it points to.
  virtual bool fileExists(const std::string& path) = 0;

  /// Makes the directory `path` and any missing parents with default
  /// permissions. An existing directory is success; anything else in the way
  /// is an error. A directory it makes survives a crash once this returns.
  [[nodiscard]] virtual Result<void> createDirectory(const std::string& path) = 0;

  /// Flushes the entries of the directory `path` to disk: a name made,
  /// renamed or removed in it survives a crash once this returns (removals
  /// and renames are not durable before).
  [[nodiscard]] virtual Result<void> syncDirectory(const std::string& path) = 0;

  /// Removes the item at `path` (a directory with its contents).
  [[nodiscard]] virtual Result<void> removeItem(const std::string& path) = 0;

  /// Removes the directory entry at `path` if it is not a directory: a file,
  /// or a symbolic link itself (never what it points to). A directory is
  /// left alone with the error EISDIR; a missing entry is the error ENOENT.
  [[nodiscard]] virtual Result<void> removeFile(const std::string& path) = 0;

  /// All bytes of the regular file at `path` (a symbolic link counts by what
  /// it points to). Never blocks: the file is opened without waiting for a
  /// writer or a device, and anything but a regular file (directory, FIFO,
  /// device, socket) is an error, judged on the opened file itself so that a
  /// swap of the name after a check cannot slip another kind in. A file of
  /// more than `limit` bytes is an error (EFBIG) and is never read past
  /// `limit` bytes.
  [[nodiscard]] virtual Result<std::string> readFile(const std::string& path, std::size_t limit) = 0;

  /// Replaces the file at `path` with `bytes` atomically and durably: once it
  /// returns success the new content survives a crash; on failure the file
  /// keeps its former content (or stays missing) and no temporary is left.
  /// With `KeepModificationTime::yes` the new file carries the modification
  /// time of the file it replaces (when there was one).
  [[nodiscard]] virtual Result<void> writeFileAtomically(const std::string& path, std::string_view bytes,
                                                         KeepModificationTime keep) = 0;
  [[nodiscard]] Result<void> writeFileAtomically(const std::string& path, std::string_view bytes) {
    return writeFileAtomically(path, bytes, KeepModificationTime::no);
  }

  /// The entries of `directory` other than "." and "..", in no set order.
  /// An entry removed while the listing runs is left out.
  [[nodiscard]] virtual Result<std::vector<DirectoryEntry>> listDirectory(const std::string& directory) = 0;

  /// The entry at `path` as `listDirectory` would describe it (a symbolic
  /// link is described, not followed), or none when nothing is there.
  [[nodiscard]] virtual Result<std::optional<DirectoryEntry>> describeEntry(const std::string& path) = 0;

  /// The directory shared by the applications of `groupIdentifier`, or none
  /// when the platform cannot tell. Whether it exists is not promised. None
  /// also when the home it lies in belongs to another user than the one
  /// this process acts as (root with a user's HOME, say): one user's
  /// container is never used by another, who would leave files there that
  /// their owner cannot use.
  virtual std::optional<std::string> appGroupContainerPath(std::string_view groupIdentifier) = 0;

  /// Replaces the file at `path` with `bytes` atomically (a reader sees the
  /// old or the new content) but does not flush it to disk: after a crash it
  /// may hold either, or be missing. For small files that are rewritten often
  /// and lose nothing of worth in a crash. On failure no temporary is left.
  [[nodiscard]] virtual Result<void> writeFileAtomicallyWithoutSync(const std::string& path,
                                                                    std::string_view bytes) = 0;

  /// A watch on `directories`: entries renamed in or away, written and
  /// closed, or removed. Fails when the system cannot watch them (no such
  /// directory, watch limit reached); the caller then looks by itself. With
  /// no directory, only wakes, watched processes and deadlines end a wait.
  [[nodiscard]] virtual Result<std::unique_ptr<ChangeWatch>> watchForChanges(
      const std::vector<std::string>& directories) = 0;

  /// Renames the entry at `from` to `to` in one step, replacing whatever is
  /// at `to` (not a non-empty directory). Both lie in one file system.
  [[nodiscard]] virtual Result<void> renameItem(const std::string& from, const std::string& to) = 0;

  /// Opens the file at `path` for appending, made with mode 0600 when
  /// missing; close-on-exec, and a symbolic link in its place is refused.
  [[nodiscard]] virtual Result<std::unique_ptr<AppendingFile>> openForAppending(const std::string& path) = 0;

  // --- Lock files (one open file per hold of a lock) ----------------------

  /// Opens the lock file at `path` for reading and writing (made with mode
  /// 0600 when missing, never truncated; close-on-exec, so that a program
  /// started meanwhile cannot inherit the lock) and takes an exclusive lock
  /// on it. A lock that fails closes the file again (unlocking it first).
  /// The lock is taken on the file the path named when it was opened: should
  /// that file have been removed or replaced before the lock was had, the
  /// lock would keep nobody out, so it is let go and the file now at the
  /// path is opened and locked instead. Blocks only with
  /// `LockWait::untilFree`.
  [[nodiscard]] virtual LockResult lockFile(const std::string& path, LockWait wait, LockFileLink link) = 0;

  /// True when another open file holds a lock on the file at `path`. Takes
  /// no lock of its own that outlasts the call and makes no file; a missing
  /// file holds no lock.
  virtual bool fileLockIsHeld(const std::string& path) = 0;

  /// The processes that hold a lock on the file at `path`, as far as the
  /// system shows them: one in another process namespace, or holding it
  /// over a network file system, may not be shown. None for a missing file
  /// or one that nobody locks.
  virtual std::vector<LockHolder> fileLockHolders(const std::string& path) = 0;

  // --- Process and applications -------------------------------------------

  /// The value of environment variable `name`, or none when it is not set.
  virtual std::optional<std::string> environmentValue(const std::string& name) = 0;

  /// The current working directory, or none when it cannot be told.
  virtual std::optional<std::string> currentDirectory() = 0;

  /// The running executable's path with symbolic links resolved, or none.
  virtual std::optional<std::string> executablePath() = 0;

  /// The identifier an application bundle declares, or none when the bundle
  /// or its identifier cannot be read.
  virtual std::optional<std::string> bundleIdentifier(const std::string& bundlePath) = 0;

  /// The processes that run a program inside an application bundle with
  /// this identifier, whichever program and whoever runs it.
  virtual std::vector<RunningApplication> runningApplications(const std::string& bundleIdentifier) = 0;

  /// The facts of process `processId`, or none when there is no such process
  /// or it belongs to another user (its program cannot be seen from here).
  virtual std::optional<ProcessFacts> processFacts(int processId) = 0;

  /// This process's identifier.
  virtual int processId() = 0;

  /// An identifier of the calling thread, unique among the threads of the
  /// process while it runs (for logs).
  virtual int threadId() = 0;

  /// The name of this machine, or "localhost" when it has none.
  virtual std::string hostName() = 0;

  /// Ends the process at once with `status`: no destructor or exit handler
  /// runs and nothing more is flushed. Locks that the process holds go with
  /// it, released by the system in no promised order.
  [[noreturn]] virtual void exitProcess(int status) = 0;

  /// Holds the stop signals back for `StopSignals::start`: they are blocked
  /// in the calling thread, and so in every thread it starts later. Call it
  /// before any other thread starts.
  virtual std::unique_ptr<StopSignals> holdStopSignals() = 0;

  /// From now on a crash (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) first
  /// appends one line to `file`: the UTC time ("2026-01-31T09:30:00.123Z"),
  /// the thread in brackets, `what` and the signal's name ("... [1234]
  /// worker stopped by SIGSEGV"); then the process ends as the signal would
  /// have ended it. Only the file given last is written to, none with
  /// nullptr; give another or none before the file goes. `what` is kept to
  /// its first 64 bytes.
  virtual void reportCrashesTo(AppendingFile* file, std::string_view what) = 0;

  /// Starts the application of the bundle at `bundlePath` with `arguments`,
  /// detached from the caller, in the background. Returns at once; the
  /// outcome arrives through `completion` on another thread.
  virtual void openApplication(const std::string& bundlePath, const std::vector<std::string>& arguments,
                               LaunchCompletion completion) = 0;

  /// A new semaphore with the count zero.
  virtual std::shared_ptr<Semaphore> makeSemaphore() = 0;

  /// The monotonic clock.
  virtual MonotonicInstant monotonicNow() = 0;

  /// True when the process's standard error is a terminal.
  virtual bool standardErrorIsTerminal() = 0;

  /// Runs the program at `program` with `arguments`, handed to it as they are
  /// (no shell, no search of PATH), and collects what it writes to standard
  /// output and standard error. Its standard input is the null device, it
  /// inherits no other descriptor, and it gets this environment and working
  /// directory. Blocks until it has ended, or until the monotonic clock
  /// reaches `deadline`: then it is killed (SIGKILL) and reaped, with what it
  /// wrote so far. A program that writes more than `outputLimit` bytes to
  /// either stream is killed and reaped too, with the error EFBIG. The error
  /// of a program that cannot be started (missing, not executable) names it.
  /// A process the program left running in the background is not waited for.
  [[nodiscard]] virtual Result<ProgramOutcome> runProgram(const std::string& program,
                                                          const std::vector<std::string>& arguments,
                                                          MonotonicInstant deadline, std::size_t outputLimit) = 0;

  // --- Audio --------------------------------------------------------------

  /// True when the file at `path` opens as audio that can be decoded. Reads
  /// headers only; the cost does not grow with the length of the audio.
  virtual bool audioFileOpensForReading(const std::string& path) = 0;

  // --- Time and identity --------------------------------------------------

  /// The wall clock, to a fraction of a second.
  virtual Instant now() = 0;

  /// A new random (version 4) UUID.
  virtual Uuid newUuid() = 0;
};

}  // namespace bramble
