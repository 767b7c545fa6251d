/*
 * Plays the platform roles on one in-memory `FakeMachine`: file calls edit its maps, lock calls
 * open numbered descriptors, waits move its clock, and launches and program runs are recorded and
 * answered from what the test set up. File identity ties the parts together: a write gives its
 * path a new inode in `stamps`, while lock and appending-file objects remember the inode they
 * opened and so notice a replacement. A failure injected for a path is looked up before the maps
 * change. The machine's mutex is recursive, so one role call can make another while it holds it.
 */
#include "support/fake_roles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <utility>

#include "base/file_path.h"

namespace bramble::testing {
namespace {

/// Fake semaphore on the fake monotonic clock: a wait that finds no signal
/// moves the clock to the deadline instead of sleeping.
class FakeSemaphore final : public Semaphore {
 public:
  // The semaphore keeps a reference to the machine, which must therefore outlive it, even though
  // callers share the semaphore by `shared_ptr`.
  explicit FakeSemaphore(FakeMachine& machine) : machine_(machine) {}
  // Signals are counted, not merged: two signals let two later waits return without moving the
  // clock.
  void signal() override {
    const std::lock_guard hold(machine_.mutex);
    ++count_;
  }
  // A stored signal is used up and the clock stays put. Without one, the clock jumps to the
  // deadline but does not go back: at 5 with a deadline of 8 it becomes 8, with a deadline of 3 it
  // stays 5. The caller is not told which of the two ended the wait.
  void waitUntil(MonotonicInstant deadline) override {
    const std::lock_guard hold(machine_.mutex);
    if (count_ > 0) {
      --count_;
      return;
    }
    if (machine_.monotonicClock < deadline) machine_.monotonicClock = deadline;
  }

 private:
  FakeMachine& machine_;
  int count_ = 0;
};

/// Runs the machine's scripted steps instead of sleeping.
class FakeChangeWatch final : public ChangeWatch {
 public:
  explicit FakeChangeWatch(FakeMachine& machine) : machine_(machine) {}
  bool watchProcess(int processId) override {
    const std::lock_guard hold(machine_.mutex);
    machine_.watchedProcesses.push_back(processId);
    return true;
  }
  // The hook is copied under the mutex and run without it, so a test can block the waking thread
  // there while the waiting thread goes on using the machine. The wake counts only once the hook
  // has returned.
  void wake() override {
    std::function<void()> before;
    {
      const std::lock_guard hold(machine_.mutex);
      before = machine_.beforeWake;
    }
    if (before) before();
    const std::lock_guard hold(machine_.mutex);
    woken_ = true;
  }
  // Picks what ends the wait in a fixed order: a scripted step first, then a pending wake, then
  // the deadline. The deadline is recorded before any of this, so a wait that throws shows in
  // `waitDeadlines` too.
  ObservedChanges waitForChanges(std::optional<MonotonicInstant> deadline) override {
    std::function<ObservedChanges()> step;
    {
      const std::lock_guard hold(machine_.mutex);
      machine_.waitDeadlines.push_back(deadline);
      if (!machine_.changeSteps.empty()) {
        // The step is taken off the queue before it runs, so a step that itself leads to another
        // wait meets the next one and not itself.
        step = std::move(machine_.changeSteps.front());
        machine_.changeSteps.pop_front();
      } else if (!woken_) {
        // Sleeping here would hang the test, so the wait throws instead; the guard lets the mutex
        // go as the exception passes.
        if (!deadline) throw std::logic_error("a wait without a deadline and nothing left to happen");
        if (machine_.monotonicClock < *deadline) machine_.monotonicClock = *deadline;
      }
    }
    ObservedChanges changes;
    if (step) {
      // Runs after the block above has released the mutex, so a step may wait for another thread
      // that needs the machine.
      changes = step();
    } else {
      // Other threads (a task being worked on) get their turn before the
      // clock is moved on again.
      std::this_thread::yield();
    }
    const std::lock_guard hold(machine_.mutex);
    // The exchange stands first so that it runs in every case: the other way round, a step that
    // reports `woken` itself would skip it, and the same wake would end the next wait as well. A
    // wake that arrives while the step runs is included.
    changes.woken = std::exchange(woken_, false) || changes.woken;
    return changes;
  }

 private:
  FakeMachine& machine_;
  bool woken_ = false;
};

/// Stop signals of the fake: a test sends one with `sendStopSignal`.
class FakeStopSignals final : public StopSignals {
 public:
  // Signals count as held from construction on, before `start` supplies a callback; in between,
  // `stopSignalsRequested` is whatever the machine had.
  explicit FakeStopSignals(FakeMachine& machine) : machine_(machine) {
    const std::lock_guard hold(machine_.mutex);
    machine_.stopSignalsHeld = true;
  }
  // Dropping the callback matters as much as the flag: it may refer to objects of the code under
  // test that go away together with this one.
  ~FakeStopSignals() override {
    const std::lock_guard hold(machine_.mutex);
    machine_.stopSignalsHeld = false;
    machine_.stopSignalsRequested = nullptr;
  }
  void start(std::function<void(int signal)> requested) override {
    const std::lock_guard hold(machine_.mutex);
    machine_.stopSignalsRequested = std::move(requested);
  }

 private:
  FakeMachine& machine_;
};

}  // namespace

// True for directories as well as files.
bool FakeFiles::fileExists(const std::string& path) {
  const std::lock_guard hold(machine_.mutex);
  machine_.checkTaskFileAccess("exists", path);
  return machine_.files.contains(path) || machine_.directories.contains(path);
}

// The attempt is recorded before anything can fail, so `events` shows refused calls too.
Result<void> FakeFiles::createDirectory(const std::string& path) {
  const std::lock_guard hold(machine_.mutex);
  machine_.events.push_back("mkdir " + path);
  if (auto failure = machine_.createDirectoryFailures.find(path); failure != machine_.createDirectoryFailures.end()) {
    return std::unexpected(failure->second);
  }
  // A file anywhere on the way stops it, as on a real file system.
  for (std::string current = path;; current = path::removeLastComponent(current)) {
    // Climbs from the path itself to "/". With a file at "/a/b", making "/a/b/c" finds nothing at
    // "/a/b/c", then meets the file at "/a/b" and gives ENOTDIR. The error names the path asked
    // for, not the file in the way.
    if (machine_.files.contains(current)) return std::unexpected(posixError(ENOTDIR, "cannot create directory", path));
    if (current == "/") break;
  }
  machine_.addDirectory(path);
  return {};
}

Result<void> FakeFiles::syncDirectory(const std::string& path) {
  machine_.events.push_back("sync " + path);
  if (!machine_.directories.contains(path)) return std::unexpected(posixError(ENOENT, "cannot flush directory", path));
  return {};
}

// Takes a file or a directory.
Result<void> FakeFiles::removeItem(const std::string& path) {
  const std::lock_guard hold(machine_.mutex);
  machine_.checkTaskFileAccess("remove", path);
  machine_.events.push_back("remove " + path);
  if (auto failure = machine_.removeFailures.find(path); failure != machine_.removeFailures.end()) {
    return std::unexpected(failure->second);
  }
  // The directory set is tried only when no file was erased; ENOENT means that neither had the
  // path.
  if (machine_.files.erase(path) == 0 && machine_.directories.erase(path) == 0) {
    return std::unexpected(posixError(ENOENT, "cannot remove", path));
  }
  // Without its stamp the old inode can no longer be found, so an appending file still open on it
  // writes to nothing.
  machine_.stamps.erase(path);
  return {};
}

// Unlike `removeItem`, refuses a directory with EISDIR and leaves it in place. Both record the
// same "remove" event and share `removeFailures`.
Result<void> FakeFiles::removeFile(const std::string& path) {
  const std::lock_guard hold(machine_.mutex);
  machine_.checkTaskFileAccess("remove", path);
  machine_.events.push_back("remove " + path);
  if (auto failure = machine_.removeFailures.find(path); failure != machine_.removeFailures.end()) {
    return std::unexpected(failure->second);
  }
  if (machine_.directories.contains(path)) return std::unexpected(posixError(EISDIR, "cannot remove", path));
  if (machine_.files.erase(path) == 0) return std::unexpected(posixError(ENOENT, "cannot remove", path));
  machine_.stamps.erase(path);
  return {};
}

// Does the same work as `writeFileAtomically`, but its event begins "write without sync ", which
// lets a test tell the two apart, and the old modification time is not kept.
Result<void> FakeFiles::writeFileAtomicallyWithoutSync(const std::string& path, std::string_view bytes) {
  return write(path, bytes, "write without sync ", false);
}

// Differs from `write` in three ways: it makes no store lock check, does not use up an entry of
// `nextWriteFailures`, and answers EISDIR when a directory has the path.
Result<void> FakeFiles::writeDocument(const std::string& path, std::string_view bytes) {
  const std::lock_guard hold(machine_.mutex);
  machine_.events.push_back("write document " + path);
  if (auto failure = machine_.writeFailures.find(path); failure != machine_.writeFailures.end()) {
    return std::unexpected(failure->second);
  }
  if (machine_.directories.contains(path)) return std::unexpected(posixError(EISDIR, "cannot write file", path));
  if (!machine_.directories.contains(path::removeLastComponent(path))) {
    return std::unexpected(posixError(ENOENT, "cannot write file", path));
  }
  machine_.files[path] = std::string(bytes);
  machine_.stampWrite(path, false);
  return {};
}

// Gives the whole file or an error, never a shortened one: with a limit of 10, a file of 10 bytes
// is read and one of 11 gives EFBIG.
Result<std::string> FakeFiles::readFile(const std::string& path, std::size_t limit) {
  const std::lock_guard hold(machine_.mutex);
  machine_.checkTaskFileAccess("read", path);
  if (auto failure = machine_.readFailures.find(path); failure != machine_.readFailures.end()) {
    return std::unexpected(failure->second);
  }
  auto file = machine_.files.find(path);
  if (file == machine_.files.end()) return std::unexpected(posixError(ENOENT, "cannot read file", path));
  if (file->second.size() > limit) return std::unexpected(posixError(EFBIG, "cannot read file", path));
  return file->second;
}

Result<std::string> FakeFiles::readFilePart(const std::string& path, std::uint64_t offset, std::size_t limit) {
  const std::lock_guard hold(machine_.mutex);
  machine_.events.push_back("read part " + path + " from " + std::to_string(offset));
  if (auto failure = machine_.readFailures.find(path); failure != machine_.readFailures.end()) {
    return std::unexpected(failure->second);
  }
  auto file = machine_.files.find(path);
  if (file == machine_.files.end()) return std::unexpected(posixError(ENOENT, "cannot read file", path));
  // Reading at or past the end is a success with no bytes. The test also protects `substr`, which
  // throws for a start beyond the size, and makes the cast below lossless. Of 10 bytes, offset 8
  // with limit 5 gives the last 2.
  if (offset >= file->second.size()) return std::string();
  return file->second.substr(static_cast<std::size_t>(offset), limit);
}

// Holds the mutex across the inner `readFile`, which takes it again, so that bytes, owner and
// permissions describe the same moment. The store lock check, the injected failures and the size
// limit are those of `readFile`.
Result<FileSystem::OwnedFileContents> FakeFiles::readFileOfOwner(const std::string& path, std::size_t limit) {
  const std::lock_guard hold(machine_.mutex);
  auto bytes = readFile(path, limit);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  const auto permissions = machine_.filePermissions.find(path);
  return OwnedFileContents{std::move(*bytes), !machine_.otherUsersEntries.contains(path),
                           permissions == machine_.filePermissions.end() ? 0600U : permissions->second};
}

Result<void> FakeFiles::writeFileAtomically(const std::string& path, std::string_view bytes,
                                            KeepModificationTime keep) {
  return write(path, bytes, "write ", keep == KeepModificationTime::yes);
}

// Common body of both atomic writes. On any failure the old bytes and the old stamp stay, as a
// reader expects of an atomic write; the event is recorded all the same.
Result<void> FakeFiles::write(const std::string& path, std::string_view bytes, const std::string& event,
                              bool keepStamp) {
  const std::lock_guard hold(machine_.mutex);
  machine_.checkTaskFileAccess("write", path);
  machine_.events.push_back(event + path);
  if (auto failure = machine_.writeFailures.find(path); failure != machine_.writeFailures.end()) {
    return std::unexpected(failure->second);
  }
  // `extract` takes the entry out as it reports it, so the next write of the path can succeed. A
  // lasting entry in `writeFailures` returns earlier and leaves this one unused.
  if (auto failure = machine_.nextWriteFailures.extract(path)) return std::unexpected(std::move(failure.mapped()));
  if (!machine_.directories.contains(path::removeLastComponent(path))) {
    return std::unexpected(posixError(ENOENT, "cannot write file", path));
  }
  machine_.files[path] = std::string(bytes);
  // The new inode is what tells holders of the old file that it was replaced; `keepStamp` concerns
  // the modification time alone.
  machine_.stampWrite(path, keepStamp);
  return {};
}

// Lists direct children only, files first and then directories, each group in path order because
// the containers are sorted. An empty directory gives an empty list, a missing one ENOENT.
Result<std::vector<DirectoryEntry>> FakeFiles::listDirectory(const std::string& directory) {
  const std::lock_guard hold(machine_.mutex);
  if (auto failure = machine_.listFailures.find(directory); failure != machine_.listFailures.end()) {
    return std::unexpected(failure->second);
  }
  if (!machine_.directories.contains(directory)) {
    return std::unexpected(posixError(ENOENT, "cannot list directory", directory));
  }
  std::vector<DirectoryEntry> entries;
  for (const auto& [file, bytes] : machine_.files) {
    if (path::removeLastComponent(file) != directory) continue;
    DirectoryEntry entry;
    entry.name = path::lastComponent(file);
    entry.regularFile = true;
    entry.size = bytes.size();
    if (auto stamp = machine_.stamps.find(file); stamp != machine_.stamps.end()) {
      entry.modifiedNs = stamp->second.modifiedNs;
      entry.changedNs = stamp->second.changedNs;
      entry.inode = stamp->second.inode;
    }
    // Called after `regularFile` is set, so that it can still change the entry for a path marked
    // as a link or as another user's.
    machine_.describeKind(entry, file);
    entries.push_back(std::move(entry));
  }
  for (const std::string& sub : machine_.directories) {
    // The first test keeps a directory out of its own listing, even where removing the last
    // component gives the same path back.
    if (sub == directory || path::removeLastComponent(sub) != directory) continue;
    DirectoryEntry entry;
    entry.name = path::lastComponent(sub);
    machine_.describeKind(entry, sub);
    entries.push_back(std::move(entry));
  }
  return entries;
}

// A path with nothing there is a success holding an empty optional, not an error. A directory
// returns early, without size or stamp. `describeKind` comes first because `regularFile` depends
// on the link flag.
Result<std::optional<DirectoryEntry>> FakeFiles::describeEntry(const std::string& path) {
  const std::lock_guard hold(machine_.mutex);
  DirectoryEntry entry;
  entry.name = path::lastComponent(path);
  machine_.describeKind(entry, path);
  if (machine_.directories.contains(path)) return entry;
  const auto file = machine_.files.find(path);
  if (file == machine_.files.end()) return std::optional<DirectoryEntry>();
  entry.regularFile = !entry.symbolicLink;
  entry.size = file->second.size();
  if (auto stamp = machine_.stamps.find(path); stamp != machine_.stamps.end()) {
    entry.modifiedNs = stamp->second.modifiedNs;
    entry.changedNs = stamp->second.changedNs;
    entry.inode = stamp->second.inode;
  }
  return entry;
}

std::optional<std::string> FakeFiles::homeDirectory() {
  const std::lock_guard hold(machine_.mutex);
  return machine_.home;
}

// The fake keeps no permissions for directories, so a private one is made, recorded and failed
// exactly like any other.
Result<void> FakeFiles::createPrivateDirectory(const std::string& path) { return createDirectory(path); }

/// Appends to a file of the fake: to the file it opened, wherever that was
/// renamed to, and to nothing once it is removed or replaced.
class FakeAppendingFile final : public AppendingFile {
 public:
  // `path` stays the one the file was opened at; the inode is what finds the file later.
  FakeAppendingFile(FakeMachine& machine, std::string path, std::uint64_t inode)
      : machine_(machine), path_(std::move(path)), inode_(inode) {}
  // Only the bytes grow and the stamp is left alone: a new inode here would cut this object off
  // from its own file.
  void append(std::string_view bytes) override {
    const std::lock_guard hold(machine_.mutex);
    if (const auto file = current()) machine_.files[*file] += bytes;
  }
  std::optional<std::uint64_t> size() override {
    const std::lock_guard hold(machine_.mutex);
    const auto file = current();
    if (!file) return std::nullopt;
    return machine_.files[*file].size();
  }
  // Compares where the file is now with where it was opened. Opened at "/log" and renamed to
  // "/log.1", it still appends, now to "/log.1", but this is false. An empty optional equals no
  // path, so a removed file gives false too.
  bool stillAtPath() override {
    const std::lock_guard hold(machine_.mutex);
    return current() == path_;
  }
  void redirect(const std::vector<int>& descriptors) override {
    const std::lock_guard hold(machine_.mutex);
    for (const int descriptor : descriptors) machine_.redirectedDescriptors[descriptor] = path_;
  }
  const std::string& path() const { return path_; }

 private:
  /// Where the opened file is now, if anywhere.
  std::optional<std::string> current() const {
    for (const auto& [file, stamp] : machine_.stamps) {
      // The check of `files` guards against a stamp whose file is gone, as when a test erased it
      // from the map directly.
      if (stamp.inode == inode_ && machine_.files.contains(file)) return file;
    }
    return std::nullopt;
  }

  FakeMachine& machine_;
  std::string path_;
  std::uint64_t inode_;
};

/// A lock of the fake: it remembers the inode of the file it locked, which
/// every replacement of the file changes.
class FakeFileLock final : public FileLock {
 public:
  FakeFileLock(FakeMachine& machine, int descriptor, std::string path, std::uint64_t inode)
      : machine_(machine), descriptor_(descriptor), path_(std::move(path)), inode_(inode) {}
  // The lock lasts exactly as long as this object; there is no other call to let go of it.
  ~FakeFileLock() override { machine_.closeLockFile(descriptor_); }

  // False once the file was removed or replaced, since the path then has no stamp or one with
  // another inode. The lock itself is still held in that case.
  bool stillAtPath() override {
    const std::lock_guard hold(machine_.mutex);
    const auto stamp = machine_.stamps.find(path_);
    return machine_.files.contains(path_) && stamp != machine_.stamps.end() && stamp->second.inode == inode_;
  }

 private:
  FakeMachine& machine_;
  int descriptor_;
  std::string path_;
  std::uint64_t inode_;
};

// Opens the lock file, making it if need be, then locks it. The result has three forms: a lock, an
// empty pointer when a call that does not wait finds the lock taken, or a failure that names the
// step. The link argument is ignored.
LockResult FakeLocks::lockFile(const std::string& path, LockWait wait, LockFileLink) {
  std::unique_lock hold(machine_.mutex);
  machine_.events.push_back("open");
  if (machine_.failOpenLockFile) return std::unexpected(LockFailure{LockFailure::Step::open, fakeError(EACCES, path)});
  if (!machine_.directories.contains(path::removeLastComponent(path))) {
    return std::unexpected(LockFailure{LockFailure::Step::open, posixError(ENOENT, "cannot open", path)});
  }
  // An existing file keeps its bytes and inode, so calls on the same path meet on the same file;
  // only a new one gets an inode and is told to `lockFileMade`.
  if (machine_.files.try_emplace(path, "").second) {
    machine_.stamps[path] = FakeMachine::FileStamp{0, 0, machine_.nextInode_++};
    if (machine_.lockFileMade) machine_.lockFileMade(path);
  }
  const int descriptor = machine_.nextDescriptor_++;
  // Open but not yet holding: a call that is still waiting must not count as a holder, neither for
  // other calls nor in `locksHeldAtExit`.
  machine_.openDescriptors[descriptor] = false;
  machine_.lockFileOfDescriptor_[descriptor] = {path, machine_.stamps[path].inode, std::this_thread::get_id()};
  ++machine_.descriptorsOpened;
  machine_.events.push_back("lock");
  // The file and descriptor exist by now, so this failure closes the descriptor, while a failed
  // open above has nothing to undo.
  if (machine_.failLockExclusive) {
    machine_.closeLockFile(descriptor);
    return std::unexpected(LockFailure{LockFailure::Step::lock, fakeError(ENOLCK, path)});
  }
  // Turns a wait that could not end into a failed test and an EDEADLK result, so that the test
  // program goes on instead of hanging.
  const auto refuse = [&](const char* why) -> LockResult {
    ADD_FAILURE() << "a lock call would wait for ever on " << path << ": " << why;
    machine_.closeLockFile(descriptor);
    return std::unexpected(LockFailure{LockFailure::Step::lock, fakeError(EDEADLK, path)});
  };
  if (wait == LockWait::no) {
    // A lock of this same thread refuses the call as well; without waiting there is no deadlock to
    // report.
    if (machine_.locksHeldElsewhere.contains(path) || machine_.lockHolder(path) != FakeMachine::HeldBy::nobody) {
      machine_.closeLockFile(descriptor);
      return std::unique_ptr<FileLock>();
    }
  } else {
    // No other process of the fake ever lets go.
    if (machine_.locksHeldElsewhere.contains(path)) return refuse("another process holds it");
    if (machine_.lockHolder(path) == FakeMachine::HeldBy::thisThread) return refuse("this thread holds it already");
    // The wait releases the mutex once, so that the holder can close its lock. A caller that
    // already held the recursive mutex would keep it locked here, and the holder could never get
    // in.
    machine_.lockReleased_.wait(hold, [&] { return machine_.lockHolder(path) == FakeMachine::HeldBy::nobody; });
  }
  // The file at the path now, should it have been replaced meanwhile.
  machine_.lockFileOfDescriptor_[descriptor].inode = machine_.stamps[path].inode;
  // From here on the descriptor counts as holding the lock; the mutex has been held since the wait
  // ended, so no other call can come between.
  machine_.openDescriptors[descriptor] = true;
  return std::make_unique<FakeFileLock>(machine_, descriptor, path, machine_.stamps[path].inode);
}

// Tells of other processes' locks only; a lock held by this process does not show here.
bool FakeLocks::fileLockIsHeld(const std::string& path) {
  const std::lock_guard hold(machine_.mutex);
  return machine_.locksHeldElsewhere.contains(path);
}

std::vector<LockHolder> FakeOtherProcesses::fileLockHolders(const std::string& path) {
  const std::lock_guard hold(machine_.mutex);
  // A list left in `lockHolders` is ignored once the path is no longer in `locksHeldElsewhere`, so
  // freeing a lock needs just the one change.
  if (!machine_.locksHeldElsewhere.contains(path)) return {};
  const auto holders = machine_.lockHolders.find(path);
  return holders == machine_.lockHolders.end() ? std::vector<LockHolder>() : holders->second;
}

// A variable set to an empty string is returned as such; only a name with no entry gives nothing.
std::optional<std::string> FakeThisProcess::environmentValue(const std::string& name) {
  const std::lock_guard hold(machine_.mutex);
  auto value = machine_.environment.find(name);
  if (value == machine_.environment.end()) return std::nullopt;
  return value->second;
}

std::optional<std::string> FakeThisProcess::currentDirectory() {
  const std::lock_guard hold(machine_.mutex);
  return machine_.workingDirectory;
}

std::optional<std::string> FakeThisProcess::executablePath() {
  const std::lock_guard hold(machine_.mutex);
  return machine_.executable;
}

std::vector<RunningApplication> FakeOtherProcesses::runningApplications() {
  const std::lock_guard hold(machine_.mutex);
  return machine_.runningInstances;
}

// Every launch is recorded, whatever its outcome. The instance is added before the completion
// runs, so a completion that looks at the running applications finds it. The first gets process id
// 1000 unless the test changed it, the next 1001.
void FakeOtherProcesses::openApplication(const std::string& bundlePath, const std::vector<std::string>& arguments,
                                         LaunchCompletion completion) {
  const std::lock_guard hold(machine_.mutex);
  machine_.launches.push_back({bundlePath, arguments});
  if (machine_.launchReports) {
    if (!machine_.launchError && machine_.launchStartsInstance) {
      machine_.runningInstances.push_back(machine_.ourWorker(bundlePath, machine_.launchedProcessId++));
    }
    // Runs on the calling thread with the mutex held, before this call returns; an empty
    // `launchError` means success.
    completion(machine_.launchError);
  } else {
    machine_.pendingCompletions.push_back(std::move(completion));
  }
}

std::shared_ptr<Semaphore> FakeClock::makeSemaphore() {
  const std::lock_guard hold(machine_.mutex);
  return std::make_shared<FakeSemaphore>(machine_);
}

MonotonicInstant FakeClock::monotonicNow() {
  const std::lock_guard hold(machine_.mutex);
  return machine_.monotonicClock;
}

// The directories of successive watches pile up in `watchedDirectories`; destroying a watch does
// not take them out. A refused watch adds none.
Result<std::unique_ptr<ChangeWatch>> FakeWatches::watchForChanges(const std::vector<std::string>& directories) {
  const std::lock_guard hold(machine_.mutex);
  if (machine_.watchFailure && !directories.empty()) return std::unexpected(*machine_.watchFailure);
  machine_.watchedDirectories.insert(machine_.watchedDirectories.end(), directories.begin(), directories.end());
  return std::make_unique<FakeChangeWatch>(machine_);
}

bool FakeThisProcess::standardErrorIsTerminal() {
  const std::lock_guard hold(machine_.mutex);
  return machine_.stderrIsTerminal;
}

Result<ProgramOutcome> FakeOtherProcesses::runProgram(const std::string& program,
                                                      const std::vector<std::string>& arguments,
                                                      MonotonicInstant deadline, std::size_t outputLimit) {
  const std::lock_guard hold(machine_.mutex);
  machine_.programRuns.push_back({program, arguments, deadline});
  const auto found = machine_.programs.find(program);
  if (found == machine_.programs.end()) return std::unexpected(fakeError(ENOENT, program));
  // `max` keeps the clock from going back when the deadline has already passed. An entry that is
  // itself an error has no outcome to ask, hence the first test.
  if (found->second && found->second->timedOut) machine_.monotonicClock = std::max(machine_.monotonicClock, deadline);
  // Works on a copy, so that cutting the output leaves the scripted entry whole for a later run
  // with a larger limit.
  Result<ProgramOutcome> outcome = found->second;
  if (outcome) {
    for (std::string* stream : {&outcome->standardOutput, &outcome->standardError}) {
      // The limit applies to each stream by itself: with a limit of 4, "abcdef" becomes "abcd" and
      // sets `outputCut`, while four bytes on the other stream stay whole.
      if (stream->size() > outputLimit) {
        stream->resize(outputLimit);
        outcome->outputCut = true;
      }
    }
  }
  return outcome;
}

Instant FakeClock::now() {
  const std::lock_guard hold(machine_.mutex);
  return machine_.wallClock;
}

// Hands out the test's `nextUuids` first, then makes predictable ones from a serial. One counter
// serves both, so after two given ids the third call uses serial 3.
Uuid FakeClock::newUuid() {
  const std::lock_guard hold(machine_.mutex);
  if (static_cast<std::size_t>(machine_.uuidsMade) < machine_.nextUuids.size())
    return machine_.nextUuids[machine_.uuidsMade++];
  std::array<std::uint8_t, 16> bytes{};
  const int serial = ++machine_.uuidsMade;
  // The last two bytes hold the low 16 bits of the serial, high byte first: serial 258 gives 1 and
  // then 2.
  bytes[15] = static_cast<std::uint8_t>(serial);
  bytes[14] = static_cast<std::uint8_t>(serial >> 8);
  return Uuid::fromRandomBytes(bytes);
}

// Moves files only; a directory at `from` gives ENOENT. Both ends are checked, since either may be
// a task file.
Result<void> FakeFiles::renameItem(const std::string& from, const std::string& to) {
  const std::lock_guard hold(machine_.mutex);
  machine_.checkTaskFileAccess("rename", from);
  machine_.checkTaskFileAccess("rename", to);
  machine_.events.push_back("rename " + from + " " + to);
  auto file = machine_.files.extract(from);
  if (!file) return std::unexpected(posixError(ENOENT, "cannot rename", from));
  file.key() = to;
  machine_.files.insert_or_assign(to, std::move(file.mapped()));
  // Inserting a node does not replace an existing key, so the target's old stamp must go first;
  // otherwise the moved file would pass for the one it replaced. The moved stamp keeps its inode,
  // which is how an open appending file follows the rename.
  machine_.stamps.erase(to);
  if (auto stamp = machine_.stamps.extract(from)) {
    stamp.key() = to;
    machine_.stamps.insert(std::move(stamp));
  }
  return {};
}

Result<std::unique_ptr<AppendingFile>> FakeFiles::openForAppending(const std::string& path) {
  const std::lock_guard hold(machine_.mutex);
  machine_.events.push_back("append " + path);
  if (auto failure = machine_.writeFailures.find(path); failure != machine_.writeFailures.end()) {
    return std::unexpected(failure->second);
  }
  if (!machine_.directories.contains(path::removeLastComponent(path))) {
    return std::unexpected(posixError(ENOENT, "cannot open", path));
  }
  // A file that was there keeps its bytes and identity, so several objects can append to the same
  // one. A new file must be stamped before the next line reads its inode.
  if (machine_.files.try_emplace(path, "").second) machine_.stampWrite(path, false);
  return std::make_unique<FakeAppendingFile>(machine_, path, machine_.stamps[path].inode);
}

std::optional<ProcessFacts> FakeOtherProcesses::processFacts(int processId) {
  const std::lock_guard hold(machine_.mutex);
  const auto process = machine_.processes.find(processId);
  if (process == machine_.processes.end()) return std::nullopt;
  return process->second;
}

int FakeThisProcess::processId() {
  const std::lock_guard hold(machine_.mutex);
  return machine_.ownProcessId;
}

// The mask clears the sign bit, so the id is not negative, and it stays the same within a thread.
// No machine state is read, so no mutex is needed.
int FakeThisProcess::threadId() {
  return static_cast<int>(std::hash<std::thread::id>{}(std::this_thread::get_id()) & 0x7FFFFFFF);
}

std::string FakeThisProcess::hostName() {
  const std::lock_guard hold(machine_.mutex);
  return machine_.host;
}

// The held locks must be noted before the throw, because unwinding destroys the lock objects and
// closes their descriptors. The set is cleared first, so that a second exit shows its own locks
// alone.
void FakeThisProcess::exitProcess(int status) {
  {
    const std::lock_guard hold(machine_.mutex);
    machine_.exitStatus = status;
    machine_.locksHeldAtExit.clear();
    for (const auto& [descriptor, locked] : machine_.openDescriptors) {
      if (locked) machine_.locksHeldAtExit.insert(machine_.lockFileOfDescriptor_.at(descriptor).path);
    }
  }
  throw FakeMachine::ProcessExit{status};
}

std::unique_ptr<StopSignals> FakeSignals::holdStopSignals() { return std::make_unique<FakeStopSignals>(machine_); }

void FakeSignals::reportCrashesTo(AppendingFile* file, std::string_view what) {
  const std::lock_guard hold(machine_.mutex);
  // A null `file` casts to null and is recorded as "nowhere". The path noted is the one the file
  // was opened at, even if it has been renamed since.
  const auto* fake = dynamic_cast<FakeAppendingFile*>(file);
  machine_.crashReportFiles.push_back(fake != nullptr ? std::optional<std::string>(fake->path()) : std::nullopt);
  machine_.crashReportText = what;
}

}  // namespace bramble::testing
