#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/instant.h"
#include "base/uuid.h"
#include "platform/change_watches.h"
#include "platform/file_system.h"
#include "platform/other_processes.h"

namespace bramble::testing {

/// The machine the fake platform's roles act on, in memory: files and
/// directories in maps, the lock files open and who holds them, an
/// environment, a wall clock and a monotonic clock that only move when told
/// (or when something waits on a semaphore or a change watch), other
/// processes and applications, a record of launches, failure injection per
/// call. One state for every role, since they meet in it: lock files are
/// files, a write frees a lock another process held, the exit tells the locks
/// held, a run or a wait moves the clock. The roles (`fake_roles.h`) are the
/// calls; a test sets the state up and looks at it here.
///
/// The roles' calls may come from several threads (the worker's task
/// threads): each takes `mutex`, and a lock call waits while another thread
/// holds the same lock. A test that reads or changes the members below while
/// such threads run takes `mutex` too, but never holds it across a call that
/// takes a lock.
class FakeMachine {
 public:
  mutable std::recursive_mutex mutex;

  static constexpr const char* kHome = "/home/user";
  static constexpr const char* kContainer = "/home/user/Library/Group Containers/group.com.bramble.shared";

  /// Holds the container below `kHome` and the working directory "/cwd".
  FakeMachine();
  FakeMachine(const FakeMachine&) = delete;
  FakeMachine& operator=(const FakeMachine&) = delete;

  // --- File system -------------------------------------------------------
  std::set<std::string> directories;
  std::map<std::string, std::string> files;
  /// What listDirectory reports of each file: the modification time (the
  /// wall clock when it was written, unless the write kept the old one) and
  /// an inode and change stamp that are new with every write.
  struct FileStamp {
    std::int64_t modifiedNs = 0;
    std::int64_t changedNs = 0;
    std::uint64_t inode = 0;
  };
  std::map<std::string, FileStamp> stamps;
  std::map<std::string, Error> listFailures;
  /// Entries that listings and look-ups describe as symbolic links, or as
  /// another user's.
  std::set<std::string> symbolicLinks;
  std::set<std::string> otherUsersEntries;
  /// The permission bits `readFileOfOwner` reports of a file; 0600 when
  /// not set here.
  std::map<std::string, unsigned> filePermissions;
  /// What homeDirectory answers (none: HOME unset, or another user's); the
  /// container below it is made by the constructor.
  std::optional<std::string> home = std::string(kHome);

  /// Errors to return instead of doing the work, by path.
  std::map<std::string, Error> createDirectoryFailures;
  std::map<std::string, Error> readFailures;
  std::map<std::string, Error> writeFailures;
  std::map<std::string, Error> removeFailures;
  /// Errors for the next write of a path only (a disk that is full for a
  /// while), forgotten once returned.
  std::map<std::string, Error> nextWriteFailures;
  /// Lock calls fail at the open of the lock file, or at the lock itself.
  bool failOpenLockFile = false;
  bool failLockExclusive = false;

  /// Lock files open (one descriptor per lock call, closed when the lock
  /// goes), and whether each holds its lock.
  std::map<int, bool> openDescriptors;
  int descriptorsOpened = 0;
  /// Events in order: "open", "lock", "unlock", "close" (a lock call and the
  /// end of a lock), "write <path>", ...
  std::vector<std::string> events;
  /// Called (with `mutex` held) when a lock call makes its lock file, which
  /// is a new entry of the file system like any other.
  std::function<void(const std::string& path)> lockFileMade;

  void addDirectory(const std::string& path);
  void addFile(const std::string& path, std::string bytes);
  /// Whether the store lock is held (other lock files, such as the launch
  /// lock, do not count).
  bool lockHeld() const;
  /// Whether a lock of this process is held on the file now at `path`.
  bool lockHeldOn(const std::string& path) const;
  /// Task files may be touched only while the store lock is held: every
  /// check, read, write and removal of an entry of "CLITasks" without it
  /// fails the running test. Tests that stage files do so through `files`
  /// and `addFile`, which are not checked.
  bool enforceStoreLock = true;

  // --- Process and applications ----------------------------------------
  std::map<std::string, std::string> environment;
  /// Processes of this user that `processFacts` tells of, by id.
  std::map<int, ProcessFacts> processes;
  int ownProcessId = 4242;
  std::string host = "fake-host";
  /// Set by `exitProcess`: the status, and the lock files held at that moment.
  std::optional<int> exitStatus;
  std::set<std::string> locksHeldAtExit;
  /// What `exitProcess` throws instead of ending the test program; the
  /// locks of the objects it unwinds are let go as it passes.
  struct ProcessExit {
    int status;
  };
  /// The files that `AppendingFile::redirect` pointed descriptors at.
  std::map<int, std::string> redirectedDescriptors;
  /// Whether `holdStopSignals` holds them, and what `StopSignals::start`
  /// was given.
  bool stopSignalsHeld = false;
  std::function<void(int)> stopSignalsRequested;
  /// The files a crash was to be reported to (`reportCrashesTo`), in
  /// order (none: nowhere), and the text last given.
  std::vector<std::optional<std::string>> crashReportFiles;
  std::string crashReportText;
  /// Calls what `StopSignals::start` was given with `signal`, on the
  /// calling thread, as a stop signal would; false when nothing waits for
  /// one.
  bool sendStopSignal(int signal);
  std::optional<std::string> workingDirectory = std::string("/cwd");
  std::optional<std::string> executable;
  /// Makes `bundlePath` a bundle whose Info.plist (XML) declares `identifier`.
  void addBundle(const std::string& bundlePath, const std::string& identifier);
  /// The processes that run a program of a bundle (`runningApplications`);
  /// a launch that starts an instance adds one.
  std::vector<RunningApplication> runningInstances;
  /// Lock files that another process holds a lock on: `fileLockIsHeld`
  /// sees them, and a lock call that does not wait is refused. A file
  /// written in the place of one is free.
  std::set<std::string> locksHeldElsewhere;
  /// Who `fileLockHolders` says holds a lock on each of those files (none
  /// listed: nobody the system shows).
  std::map<std::string, std::vector<LockHolder>> lockHolders;
  /// An instance that serves our tasks: the main program of the bundle at
  /// `bundlePath`, run by this user with this environment's HOME.
  RunningApplication ourWorker(const std::string& bundlePath, int processId, bool terminated = false) const;

  struct Launch {
    std::string bundlePath;
    std::vector<std::string> arguments;
  };
  std::vector<Launch> launches;
  /// How a launch reports: at once with `launchError` (none = success), or never.
  bool launchReports = true;
  std::optional<Error> launchError;
  /// Whether a launch that reports success shows as a running instance of
  /// the bundle (with the next `launchedProcessId`).
  bool launchStartsInstance = true;
  int launchedProcessId = 1000;
  /// Completions held back when `launchReports` is false.
  std::vector<LaunchCompletion> pendingCompletions;

  /// What `runProgram` gives for a program, by its path; a program with no
  /// entry cannot be started (ENOENT). A run that timed out moves the
  /// monotonic clock to its deadline; a stream past the limit is cut there
  /// (`outputCut`).
  std::map<std::string, Result<ProgramOutcome>> programs;
  struct ProgramRun {
    std::string program;
    std::vector<std::string> arguments;
    MonotonicInstant deadline;
  };
  std::vector<ProgramRun> programRuns;

  // --- Change watches and the terminal -----------------------------------
  /// What the next waits of a change watch see, in order: each step runs
  /// (it may change files, processes and clocks; it runs without `mutex`)
  /// and returns the report, to which a pending wake is added. With no step
  /// left, a pending wake ends a wait at once; otherwise a wait with a
  /// deadline moves the monotonic clock there and reports nothing, and one
  /// without a deadline would sleep for ever, so it throws.
  std::deque<std::function<ObservedChanges()>> changeSteps;
  /// The deadline of every wait, in order.
  std::vector<std::optional<MonotonicInstant>> waitDeadlines;
  /// Runs on the waking thread (without `mutex`) before a wake reaches its
  /// watch: a test holds a wake back there to see what the waiting thread
  /// does before it comes.
  std::function<void()> beforeWake;
  std::vector<std::string> watchedDirectories;
  std::vector<int> watchedProcesses;
  /// Fails every watch of one or more directories (a watch of none, which
  /// needs no directory watch from the system, is still given).
  std::optional<Error> watchFailure;
  bool stderrIsTerminal = false;

  // --- Audio, time, identity --------------------------------------------
  std::set<std::string> audioFiles;
  Instant wallClock = Instant(std::chrono::seconds(1'700'000'000));
  MonotonicInstant monotonicClock{};
  std::vector<Uuid> nextUuids;
  int uuidsMade = 0;

  /// Makes the file system `directories`, `files` and `stamps`, as a machine
  /// that starts again finds it: no lock held, no file open. New files get
  /// identities that none of `stamps` has.
  void restoreDisk(std::set<std::string> directories, std::map<std::string, std::string> files,
                   std::map<std::string, FileStamp> stamps);

 private:
  friend class FakeFiles;
  friend class FakeLocks;
  friend class FakeFileLock;
  friend class FakeThisProcess;

  /// Gives the file now at `path` a new identity, as a write that puts a new
  /// file in place does (its modification time kept when asked and it had one).
  void stampWrite(const std::string& path, bool keepModificationTime);
  void closeLockFile(int descriptor);
  void describeKind(DirectoryEntry& entry, const std::string& path) const;
  /// Fails the running test when `path` is a task file and the calling
  /// thread does not hold the store lock.
  void checkTaskFileAccess(std::string_view operation, const std::string& path) const;
  /// Whether a lock is held on the file now at `path` by another thread of
  /// this process (the lock call waits) or by the calling thread (it would
  /// wait for ever).
  enum class HeldBy { nobody, otherThread, thisThread };
  HeldBy lockHolder(const std::string& path) const;
  /// The lock file each descriptor opened, that file's inode, and the thread
  /// that took the lock.
  struct OpenLockFile {
    std::string path;
    std::uint64_t inode = 0;
    std::thread::id owner;
  };
  std::map<int, OpenLockFile> lockFileOfDescriptor_;
  std::condition_variable_any lockReleased_;
  int nextDescriptor_ = 3;
  std::uint64_t nextInode_ = 1;
  std::int64_t changeCounter_ = 0;
};

/// The error a fake call fails with unless a test gives another.
Error fakeError(int errnum, const std::string& what);

}  // namespace bramble::testing
