#include "support/fake_platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <utility>

#include "base/file_path.h"
#include "store/container.h"

namespace bramble::testing {
namespace {

/// Fake semaphore on the fake monotonic clock: a wait that finds no signal
/// moves the clock to the deadline instead of sleeping.
class FakeSemaphore final : public Semaphore {
 public:
  explicit FakeSemaphore(FakePlatformServices& platform) : platform_(platform) {}
  void signal() override {
    const std::lock_guard hold(platform_.mutex);
    ++count_;
  }
  void waitUntil(MonotonicInstant deadline) override {
    const std::lock_guard hold(platform_.mutex);
    if (count_ > 0) {
      --count_;
      return;
    }
    if (platform_.monotonicClock < deadline) platform_.monotonicClock = deadline;
  }

 private:
  FakePlatformServices& platform_;
  int count_ = 0;
};

/// Runs the platform's scripted steps instead of sleeping.
class FakeChangeWatch final : public ChangeWatch {
 public:
  explicit FakeChangeWatch(FakePlatformServices& platform) : platform_(platform) {}
  bool watchProcess(int processId) override {
    const std::lock_guard hold(platform_.mutex);
    platform_.watchedProcesses.push_back(processId);
    return true;
  }
  void wake() override {
    std::function<void()> before;
    {
      const std::lock_guard hold(platform_.mutex);
      before = platform_.beforeWake;
    }
    if (before) before();
    const std::lock_guard hold(platform_.mutex);
    woken_ = true;
  }
  ObservedChanges waitForChanges(std::optional<MonotonicInstant> deadline) override {
    std::function<ObservedChanges()> step;
    {
      const std::lock_guard hold(platform_.mutex);
      platform_.waitDeadlines.push_back(deadline);
      if (!platform_.changeSteps.empty()) {
        step = std::move(platform_.changeSteps.front());
        platform_.changeSteps.pop_front();
      } else if (!woken_) {
        if (!deadline) throw std::logic_error("a wait without a deadline and nothing left to happen");
        if (platform_.monotonicClock < *deadline) platform_.monotonicClock = *deadline;
      }
    }
    ObservedChanges changes;
    if (step) {
      changes = step();
    } else {
      // Other threads (a task being worked on) get their turn before the
      // clock is moved on again.
      std::this_thread::yield();
    }
    const std::lock_guard hold(platform_.mutex);
    changes.woken = std::exchange(woken_, false) || changes.woken;
    return changes;
  }

 private:
  FakePlatformServices& platform_;
  bool woken_ = false;
};

/// Stop signals of the fake: a test sends one with `sendStopSignal`.
class FakeStopSignals final : public StopSignals {
 public:
  explicit FakeStopSignals(FakePlatformServices& platform) : platform_(platform) {
    const std::lock_guard hold(platform_.mutex);
    platform_.stopSignalsHeld = true;
  }
  ~FakeStopSignals() override {
    const std::lock_guard hold(platform_.mutex);
    platform_.stopSignalsHeld = false;
    platform_.stopSignalsRequested = nullptr;
  }
  void start(std::function<void(int signal)> requested) override {
    const std::lock_guard hold(platform_.mutex);
    platform_.stopSignalsRequested = std::move(requested);
  }

 private:
  FakePlatformServices& platform_;
};

}  // namespace

Error fakeError(int errnum, const std::string& what) { return posixError(errnum, "fake failure of", what); }

FakePlatformServices::FakePlatformServices() {
  addDirectory(kContainer);
  addDirectory("/cwd");
}

void FakePlatformServices::addDirectory(const std::string& path) {
  const std::lock_guard hold(mutex);
  std::string current = path;
  while (true) {
    directories.insert(current);
    if (current == "/") break;
    current = path::removeLastComponent(current);
  }
}

void FakePlatformServices::addFile(const std::string& path, std::string bytes) {
  const std::lock_guard hold(mutex);
  addDirectory(path::removeLastComponent(path));
  files[path] = std::move(bytes);
  stampWrite(path, false);
}

void FakePlatformServices::stampWrite(const std::string& path, bool keepModificationTime) {
  const std::lock_guard hold(mutex);
  FileStamp& stamp = stamps[path];
  if (!keepModificationTime || stamp.inode == 0) {
    stamp.modifiedNs =
        std::chrono::duration_cast<std::chrono::nanoseconds>(wallClock.time_since_epoch()).count() + changeCounter_;
  }
  // Every write is a new file put in place, as a rename would make it.
  stamp.inode = nextInode_++;
  stamp.changedNs = ++changeCounter_;
  // A lock that another process holds stays on the file it locked: the new
  // one is free.
  locksHeldElsewhere.erase(path);
  lockHolders.erase(path);
}

bool FakePlatformServices::lockHeld() const {
  const std::lock_guard hold(mutex);
  for (const auto& [descriptor, locked] : openDescriptors) {
    const auto file = lockFileOfDescriptor_.find(descriptor);
    if (locked && file != lockFileOfDescriptor_.end() &&
        path::lastComponent(file->second.path) == kTaskStoreLockFileName) {
      return true;
    }
  }
  return false;
}

void FakePlatformServices::checkTaskFileAccess(std::string_view operation, const std::string& path) const {
  const std::lock_guard hold(mutex);
  if (!enforceStoreLock || !home) return;
  const auto container = appGroupContainerPath(*home, kAppGroupIdentifier);
  if (!container) return;
  const std::string tasks = path::appendComponent(*container, kTasksDirectoryName);
  if (path::removeLastComponent(path) != tasks) return;
  for (const auto& [descriptor, locked] : openDescriptors) {
    const auto file = lockFileOfDescriptor_.find(descriptor);
    if (locked && file != lockFileOfDescriptor_.end() && file->second.owner == std::this_thread::get_id() &&
        path::lastComponent(file->second.path) == kTaskStoreLockFileName) {
      return;
    }
  }
  ADD_FAILURE() << "task file touched without the store lock: " << operation << " " << path;
}

bool FakePlatformServices::fileExists(const std::string& path) {
  const std::lock_guard hold(mutex);
  checkTaskFileAccess("exists", path);
  return files.contains(path) || directories.contains(path);
}

Result<void> FakePlatformServices::createDirectory(const std::string& path) {
  const std::lock_guard hold(mutex);
  events.push_back("mkdir " + path);
  if (auto failure = createDirectoryFailures.find(path); failure != createDirectoryFailures.end()) {
    return std::unexpected(failure->second);
  }
  // A file anywhere on the way stops it, as on a real file system.
  for (std::string current = path;; current = path::removeLastComponent(current)) {
    if (files.contains(current)) return std::unexpected(posixError(ENOTDIR, "cannot create directory", path));
    if (current == "/") break;
  }
  addDirectory(path);
  return {};
}

Result<void> FakePlatformServices::syncDirectory(const std::string& path) {
  events.push_back("sync " + path);
  if (!directories.contains(path)) return std::unexpected(posixError(ENOENT, "cannot flush directory", path));
  return {};
}

Result<void> FakePlatformServices::removeItem(const std::string& path) {
  const std::lock_guard hold(mutex);
  checkTaskFileAccess("remove", path);
  events.push_back("remove " + path);
  if (auto failure = removeFailures.find(path); failure != removeFailures.end()) {
    return std::unexpected(failure->second);
  }
  if (files.erase(path) == 0 && directories.erase(path) == 0) {
    return std::unexpected(posixError(ENOENT, "cannot remove", path));
  }
  stamps.erase(path);
  return {};
}

Result<void> FakePlatformServices::removeFile(const std::string& path) {
  const std::lock_guard hold(mutex);
  checkTaskFileAccess("remove", path);
  events.push_back("remove " + path);
  if (auto failure = removeFailures.find(path); failure != removeFailures.end()) {
    return std::unexpected(failure->second);
  }
  if (directories.contains(path)) return std::unexpected(posixError(EISDIR, "cannot remove", path));
  if (files.erase(path) == 0) return std::unexpected(posixError(ENOENT, "cannot remove", path));
  stamps.erase(path);
  return {};
}

Result<void> FakePlatformServices::writeFileAtomicallyWithoutSync(const std::string& path, std::string_view bytes) {
  const std::lock_guard hold(mutex);
  checkTaskFileAccess("write", path);
  events.push_back("write without sync " + path);
  if (auto failure = writeFailures.find(path); failure != writeFailures.end()) {
    return std::unexpected(failure->second);
  }
  if (auto failure = nextWriteFailures.extract(path)) return std::unexpected(std::move(failure.mapped()));
  if (!directories.contains(path::removeLastComponent(path))) {
    return std::unexpected(posixError(ENOENT, "cannot write file", path));
  }
  files[path] = std::string(bytes);
  stampWrite(path, false);
  return {};
}

Result<void> FakePlatformServices::writeDocument(const std::string& path, std::string_view bytes) {
  const std::lock_guard hold(mutex);
  events.push_back("write document " + path);
  if (auto failure = writeFailures.find(path); failure != writeFailures.end()) {
    return std::unexpected(failure->second);
  }
  if (directories.contains(path)) return std::unexpected(posixError(EISDIR, "cannot write file", path));
  if (!directories.contains(path::removeLastComponent(path))) {
    return std::unexpected(posixError(ENOENT, "cannot write file", path));
  }
  files[path] = std::string(bytes);
  stampWrite(path, false);
  return {};
}

Result<std::string> FakePlatformServices::readFile(const std::string& path, std::size_t limit) {
  const std::lock_guard hold(mutex);
  checkTaskFileAccess("read", path);
  if (auto failure = readFailures.find(path); failure != readFailures.end()) {
    return std::unexpected(failure->second);
  }
  auto file = files.find(path);
  if (file == files.end()) return std::unexpected(posixError(ENOENT, "cannot read file", path));
  if (file->second.size() > limit) return std::unexpected(posixError(EFBIG, "cannot read file", path));
  return file->second;
}

Result<std::string> FakePlatformServices::readFilePart(const std::string& path, std::uint64_t offset,
                                                       std::size_t limit) {
  const std::lock_guard hold(mutex);
  events.push_back("read part " + path + " from " + std::to_string(offset));
  if (auto failure = readFailures.find(path); failure != readFailures.end()) {
    return std::unexpected(failure->second);
  }
  auto file = files.find(path);
  if (file == files.end()) return std::unexpected(posixError(ENOENT, "cannot read file", path));
  if (offset >= file->second.size()) return std::string();
  return file->second.substr(static_cast<std::size_t>(offset), limit);
}

Result<PlatformServices::OwnedFileContents> FakePlatformServices::readFileOfOwner(const std::string& path,
                                                                                  std::size_t limit) {
  const std::lock_guard hold(mutex);
  auto bytes = readFile(path, limit);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  const auto permissions = filePermissions.find(path);
  return OwnedFileContents{std::move(*bytes), !otherUsersEntries.contains(path),
                           permissions == filePermissions.end() ? 0600U : permissions->second};
}

Result<void> FakePlatformServices::writeFileAtomically(const std::string& path, std::string_view bytes,
                                                       KeepModificationTime keep) {
  const std::lock_guard hold(mutex);
  checkTaskFileAccess("write", path);
  events.push_back("write " + path);
  if (auto failure = writeFailures.find(path); failure != writeFailures.end()) {
    return std::unexpected(failure->second);
  }
  if (auto failure = nextWriteFailures.extract(path)) return std::unexpected(std::move(failure.mapped()));
  if (!directories.contains(path::removeLastComponent(path))) {
    return std::unexpected(posixError(ENOENT, "cannot write file", path));
  }
  files[path] = std::string(bytes);
  stampWrite(path, keep == KeepModificationTime::yes);
  return {};
}

void FakePlatformServices::describeKind(DirectoryEntry& entry, const std::string& path) const {
  entry.directory = directories.contains(path);
  entry.symbolicLink = symbolicLinks.contains(path);
  if (entry.symbolicLink) entry.regularFile = entry.directory = false;
  entry.sameUser = !otherUsersEntries.contains(path);
}

Result<std::vector<DirectoryEntry>> FakePlatformServices::listDirectory(const std::string& directory) {
  const std::lock_guard hold(mutex);
  if (auto failure = listFailures.find(directory); failure != listFailures.end()) {
    return std::unexpected(failure->second);
  }
  if (!directories.contains(directory)) {
    return std::unexpected(posixError(ENOENT, "cannot list directory", directory));
  }
  std::vector<DirectoryEntry> entries;
  for (const auto& [file, bytes] : files) {
    if (path::removeLastComponent(file) != directory) continue;
    DirectoryEntry entry;
    entry.name = path::lastComponent(file);
    entry.regularFile = true;
    entry.size = bytes.size();
    if (auto stamp = stamps.find(file); stamp != stamps.end()) {
      entry.modifiedNs = stamp->second.modifiedNs;
      entry.changedNs = stamp->second.changedNs;
      entry.inode = stamp->second.inode;
    }
    describeKind(entry, file);
    entries.push_back(std::move(entry));
  }
  for (const std::string& sub : directories) {
    if (sub == directory || path::removeLastComponent(sub) != directory) continue;
    DirectoryEntry entry;
    entry.name = path::lastComponent(sub);
    describeKind(entry, sub);
    entries.push_back(std::move(entry));
  }
  return entries;
}

Result<std::optional<DirectoryEntry>> FakePlatformServices::describeEntry(const std::string& path) {
  const std::lock_guard hold(mutex);
  DirectoryEntry entry;
  entry.name = path::lastComponent(path);
  describeKind(entry, path);
  if (directories.contains(path)) return entry;
  const auto file = files.find(path);
  if (file == files.end()) return std::optional<DirectoryEntry>();
  entry.regularFile = !entry.symbolicLink;
  entry.size = file->second.size();
  if (auto stamp = stamps.find(path); stamp != stamps.end()) {
    entry.modifiedNs = stamp->second.modifiedNs;
    entry.changedNs = stamp->second.changedNs;
    entry.inode = stamp->second.inode;
  }
  return entry;
}

std::optional<std::string> FakePlatformServices::homeDirectory() {
  const std::lock_guard hold(mutex);
  return home;
}

Result<void> FakePlatformServices::createPrivateDirectory(const std::string& path) { return createDirectory(path); }

/// Appends to a file of the fake: to the file it opened, wherever that was
/// renamed to, and to nothing once it is removed or replaced.
class FakeAppendingFile final : public AppendingFile {
 public:
  FakeAppendingFile(FakePlatformServices& platform, std::string path, std::uint64_t inode)
      : platform_(platform), path_(std::move(path)), inode_(inode) {}
  void append(std::string_view bytes) override {
    const std::lock_guard hold(platform_.mutex);
    if (const auto file = current()) platform_.files[*file] += bytes;
  }
  std::optional<std::uint64_t> size() override {
    const std::lock_guard hold(platform_.mutex);
    const auto file = current();
    if (!file) return std::nullopt;
    return platform_.files[*file].size();
  }
  bool stillAtPath() override {
    const std::lock_guard hold(platform_.mutex);
    return current() == path_;
  }
  void redirect(const std::vector<int>& descriptors) override {
    const std::lock_guard hold(platform_.mutex);
    for (const int descriptor : descriptors) platform_.redirectedDescriptors[descriptor] = path_;
  }
  const std::string& path() const { return path_; }

 private:
  /// Where the opened file is now, if anywhere.
  std::optional<std::string> current() const {
    for (const auto& [file, stamp] : platform_.stamps) {
      if (stamp.inode == inode_ && platform_.files.contains(file)) return file;
    }
    return std::nullopt;
  }

  FakePlatformServices& platform_;
  std::string path_;
  std::uint64_t inode_;
};

/// A lock of the fake: it remembers the inode of the file it locked, which
/// every replacement of the file changes.
class FakeFileLock final : public FileLock {
 public:
  FakeFileLock(FakePlatformServices& platform, int descriptor, std::string path, std::uint64_t inode)
      : platform_(platform), descriptor_(descriptor), path_(std::move(path)), inode_(inode) {}
  ~FakeFileLock() override { platform_.closeLockFile(descriptor_); }

  bool stillAtPath() override {
    const std::lock_guard hold(platform_.mutex);
    const auto stamp = platform_.stamps.find(path_);
    return platform_.files.contains(path_) && stamp != platform_.stamps.end() && stamp->second.inode == inode_;
  }

 private:
  FakePlatformServices& platform_;
  int descriptor_;
  std::string path_;
  std::uint64_t inode_;
};

LockResult FakePlatformServices::lockFile(const std::string& path, LockWait wait, LockFileLink) {
  std::unique_lock hold(mutex);
  events.push_back("open");
  if (failOpenLockFile) return std::unexpected(LockFailure{LockFailure::Step::open, fakeError(EACCES, path)});
  if (!directories.contains(path::removeLastComponent(path))) {
    return std::unexpected(LockFailure{LockFailure::Step::open, posixError(ENOENT, "cannot open", path)});
  }
  if (files.try_emplace(path, "").second) stamps[path] = FileStamp{0, 0, nextInode_++};
  const int descriptor = nextDescriptor_++;
  openDescriptors[descriptor] = false;
  lockFileOfDescriptor_[descriptor] = {path, stamps[path].inode, std::this_thread::get_id()};
  ++descriptorsOpened;
  events.push_back("lock");
  if (failLockExclusive) {
    closeLockFile(descriptor);
    return std::unexpected(LockFailure{LockFailure::Step::lock, fakeError(ENOLCK, path)});
  }
  const auto refuse = [&](const char* why) -> LockResult {
    ADD_FAILURE() << "a lock call would wait for ever on " << path << ": " << why;
    closeLockFile(descriptor);
    return std::unexpected(LockFailure{LockFailure::Step::lock, fakeError(EDEADLK, path)});
  };
  if (wait == LockWait::no) {
    if (locksHeldElsewhere.contains(path) || lockHolder(path) != HeldBy::nobody) {
      closeLockFile(descriptor);
      return std::unique_ptr<FileLock>();
    }
  } else {
    // No other process of the fake ever lets go.
    if (locksHeldElsewhere.contains(path)) return refuse("another process holds it");
    if (lockHolder(path) == HeldBy::thisThread) return refuse("this thread holds it already");
    lockReleased_.wait(hold, [&] { return lockHolder(path) == HeldBy::nobody; });
  }
  // The file at the path now, should it have been replaced meanwhile.
  lockFileOfDescriptor_[descriptor].inode = stamps[path].inode;
  openDescriptors[descriptor] = true;
  return std::make_unique<FakeFileLock>(*this, descriptor, path, stamps[path].inode);
}

void FakePlatformServices::closeLockFile(int descriptor) {
  const std::lock_guard hold(mutex);
  if (openDescriptors[descriptor]) events.push_back("unlock");
  events.push_back("close");
  openDescriptors.erase(descriptor);
  lockFileOfDescriptor_.erase(descriptor);
  lockReleased_.notify_all();
}

FakePlatformServices::HeldBy FakePlatformServices::lockHolder(const std::string& path) const {
  const auto stamp = stamps.find(path);
  if (!files.contains(path) || stamp == stamps.end()) return HeldBy::nobody;
  for (const auto& [descriptor, locked] : openDescriptors) {
    const auto file = lockFileOfDescriptor_.find(descriptor);
    if (locked && file != lockFileOfDescriptor_.end() && file->second.path == path &&
        file->second.inode == stamp->second.inode) {
      return file->second.owner == std::this_thread::get_id() ? HeldBy::thisThread : HeldBy::otherThread;
    }
  }
  return HeldBy::nobody;
}

bool FakePlatformServices::lockHeldOn(const std::string& path) const {
  const std::lock_guard hold(mutex);
  return lockHolder(path) != HeldBy::nobody;
}

bool FakePlatformServices::fileLockIsHeld(const std::string& path) {
  const std::lock_guard hold(mutex);
  return locksHeldElsewhere.contains(path);
}

std::vector<LockHolder> FakePlatformServices::fileLockHolders(const std::string& path) {
  const std::lock_guard hold(mutex);
  if (!locksHeldElsewhere.contains(path)) return {};
  const auto holders = lockHolders.find(path);
  return holders == lockHolders.end() ? std::vector<LockHolder>() : holders->second;
}

RunningApplication FakePlatformServices::ourWorker(const std::string& bundlePath, int processId,
                                                   bool terminated) const {
  const std::lock_guard hold(mutex);
  RunningApplication instance;
  instance.processId = processId;
  instance.terminated = terminated;
  instance.bundlePath = bundlePath;
  instance.executablePath = bundlePath + "/Contents/MacOS/Bramble";
  instance.sameUser = true;
  instance.environmentKnown = true;
  if (auto value = environment.find("HOME"); value != environment.end()) instance.home = value->second;
  return instance;
}

std::optional<std::string> FakePlatformServices::environmentValue(const std::string& name) {
  const std::lock_guard hold(mutex);
  auto value = environment.find(name);
  if (value == environment.end()) return std::nullopt;
  return value->second;
}

std::optional<std::string> FakePlatformServices::currentDirectory() {
  const std::lock_guard hold(mutex);
  return workingDirectory;
}

std::optional<std::string> FakePlatformServices::executablePath() {
  const std::lock_guard hold(mutex);
  return executable;
}

std::optional<std::string> FakePlatformServices::bundleIdentifier(const std::string& bundlePath) {
  const std::lock_guard hold(mutex);
  auto identifier = bundleIdentifiers.find(bundlePath);
  if (identifier == bundleIdentifiers.end()) return std::nullopt;
  return identifier->second;
}

std::vector<RunningApplication> FakePlatformServices::runningApplications(const std::string& bundleIdentifier) {
  const std::lock_guard hold(mutex);
  auto instances = runningInstances.find(bundleIdentifier);
  if (instances == runningInstances.end()) return {};
  return instances->second;
}

void FakePlatformServices::openApplication(const std::string& bundlePath, const std::vector<std::string>& arguments,
                                           LaunchCompletion completion) {
  const std::lock_guard hold(mutex);
  launches.push_back({bundlePath, arguments});
  if (launchReports) {
    if (!launchError && launchStartsInstance) {
      if (auto identifier = bundleIdentifiers.find(bundlePath); identifier != bundleIdentifiers.end()) {
        runningInstances[identifier->second].push_back(ourWorker(bundlePath, launchedProcessId++));
      }
    }
    completion(launchError);
  } else {
    pendingCompletions.push_back(std::move(completion));
  }
}

std::shared_ptr<Semaphore> FakePlatformServices::makeSemaphore() {
  const std::lock_guard hold(mutex);
  return std::make_shared<FakeSemaphore>(*this);
}

MonotonicInstant FakePlatformServices::monotonicNow() {
  const std::lock_guard hold(mutex);
  return monotonicClock;
}

Result<std::unique_ptr<ChangeWatch>> FakePlatformServices::watchForChanges(
    const std::vector<std::string>& directories) {
  const std::lock_guard hold(mutex);
  if (watchFailure && !directories.empty()) return std::unexpected(*watchFailure);
  watchedDirectories.insert(watchedDirectories.end(), directories.begin(), directories.end());
  return std::make_unique<FakeChangeWatch>(*this);
}

bool FakePlatformServices::standardErrorIsTerminal() {
  const std::lock_guard hold(mutex);
  return stderrIsTerminal;
}

Result<ProgramOutcome> FakePlatformServices::runProgram(const std::string& program,
                                                        const std::vector<std::string>& arguments,
                                                        MonotonicInstant deadline, std::size_t outputLimit) {
  const std::lock_guard hold(mutex);
  programRuns.push_back({program, arguments, deadline});
  const auto found = programs.find(program);
  if (found == programs.end()) return std::unexpected(fakeError(ENOENT, program));
  if (found->second && found->second->timedOut) monotonicClock = std::max(monotonicClock, deadline);
  Result<ProgramOutcome> outcome = found->second;
  if (outcome) {
    for (std::string* stream : {&outcome->standardOutput, &outcome->standardError}) {
      if (stream->size() > outputLimit) {
        stream->resize(outputLimit);
        outcome->outputCut = true;
      }
    }
  }
  return outcome;
}

bool FakePlatformServices::audioFileOpensForReading(const std::string& path) {
  const std::lock_guard hold(mutex);
  return audioFiles.contains(path);
}

Instant FakePlatformServices::now() {
  const std::lock_guard hold(mutex);
  return wallClock;
}

Uuid FakePlatformServices::newUuid() {
  const std::lock_guard hold(mutex);
  if (static_cast<std::size_t>(uuidsMade) < nextUuids.size()) return nextUuids[uuidsMade++];
  std::array<std::uint8_t, 16> bytes{};
  const int serial = ++uuidsMade;
  bytes[15] = static_cast<std::uint8_t>(serial);
  bytes[14] = static_cast<std::uint8_t>(serial >> 8);
  return Uuid::fromRandomBytes(bytes);
}

Result<void> FakePlatformServices::renameItem(const std::string& from, const std::string& to) {
  const std::lock_guard hold(mutex);
  checkTaskFileAccess("rename", from);
  checkTaskFileAccess("rename", to);
  events.push_back("rename " + from + " " + to);
  auto file = files.extract(from);
  if (!file) return std::unexpected(posixError(ENOENT, "cannot rename", from));
  file.key() = to;
  files.insert_or_assign(to, std::move(file.mapped()));
  stamps.erase(to);
  if (auto stamp = stamps.extract(from)) {
    stamp.key() = to;
    stamps.insert(std::move(stamp));
  }
  return {};
}

Result<std::unique_ptr<AppendingFile>> FakePlatformServices::openForAppending(const std::string& path) {
  const std::lock_guard hold(mutex);
  events.push_back("append " + path);
  if (auto failure = writeFailures.find(path); failure != writeFailures.end()) {
    return std::unexpected(failure->second);
  }
  if (!directories.contains(path::removeLastComponent(path))) {
    return std::unexpected(posixError(ENOENT, "cannot open", path));
  }
  if (files.try_emplace(path, "").second) stampWrite(path, false);
  return std::make_unique<FakeAppendingFile>(*this, path, stamps[path].inode);
}

std::optional<ProcessFacts> FakePlatformServices::processFacts(int processId) {
  const std::lock_guard hold(mutex);
  const auto process = processes.find(processId);
  if (process == processes.end()) return std::nullopt;
  return process->second;
}

int FakePlatformServices::processId() {
  const std::lock_guard hold(mutex);
  return ownProcessId;
}

int FakePlatformServices::threadId() {
  return static_cast<int>(std::hash<std::thread::id>{}(std::this_thread::get_id()) & 0x7FFFFFFF);
}

std::string FakePlatformServices::hostName() {
  const std::lock_guard hold(mutex);
  return host;
}

void FakePlatformServices::exitProcess(int status) {
  {
    const std::lock_guard hold(mutex);
    exitStatus = status;
    locksHeldAtExit.clear();
    for (const auto& [descriptor, locked] : openDescriptors) {
      if (locked) locksHeldAtExit.insert(lockFileOfDescriptor_.at(descriptor).path);
    }
  }
  throw ProcessExit{status};
}

std::unique_ptr<StopSignals> FakePlatformServices::holdStopSignals() {
  return std::make_unique<FakeStopSignals>(*this);
}

bool FakePlatformServices::sendStopSignal(int signal) {
  std::function<void(int)> requested;
  {
    const std::lock_guard hold(mutex);
    requested = stopSignalsRequested;
  }
  if (!requested) return false;
  requested(signal);
  return true;
}

void FakePlatformServices::reportCrashesTo(AppendingFile* file, std::string_view what) {
  const std::lock_guard hold(mutex);
  const auto* fake = dynamic_cast<FakeAppendingFile*>(file);
  crashReportFiles.push_back(fake != nullptr ? std::optional<std::string>(fake->path()) : std::nullopt);
  crashReportText = what;
}

}  // namespace bramble::testing
