#include "support/fake_platform.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "base/file_path.h"
#include "store/container.h"

namespace bramble::testing {
namespace {

/// Fake semaphore on the fake monotonic clock: a wait that finds no signal
/// moves the clock to the deadline instead of sleeping.
class FakeSemaphore final : public Semaphore {
 public:
  explicit FakeSemaphore(MonotonicInstant& clock) : clock_(clock) {}
  void signal() override { ++count_; }
  void waitUntil(MonotonicInstant deadline) override {
    if (count_ > 0) {
      --count_;
      return;
    }
    if (clock_ < deadline) clock_ = deadline;
  }

 private:
  MonotonicInstant& clock_;
  int count_ = 0;
};

/// Runs the platform's scripted steps instead of sleeping.
class FakeChangeWatch final : public ChangeWatch {
 public:
  explicit FakeChangeWatch(FakePlatformServices& platform) : platform_(platform) {}
  bool watchProcess(int processId) override {
    platform_.watchedProcesses.push_back(processId);
    return true;
  }
  ObservedChanges waitForChanges(std::optional<MonotonicInstant> deadline) override {
    platform_.waitDeadlines.push_back(deadline);
    if (!platform_.changeSteps.empty()) {
      auto step = std::move(platform_.changeSteps.front());
      platform_.changeSteps.pop_front();
      return step();
    }
    if (!deadline) throw std::logic_error("a wait without a deadline and nothing left to happen");
    if (platform_.monotonicClock < *deadline) platform_.monotonicClock = *deadline;
    return {};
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
  std::string current = path;
  while (true) {
    directories.insert(current);
    if (current == "/") break;
    current = path::removeLastComponent(current);
  }
}

void FakePlatformServices::addFile(const std::string& path, std::string bytes) {
  addDirectory(path::removeLastComponent(path));
  files[path] = std::move(bytes);
  stampWrite(path, false);
}

void FakePlatformServices::stampWrite(const std::string& path, bool keepModificationTime) {
  FileStamp& stamp = stamps[path];
  if (!keepModificationTime || stamp.inode == 0) {
    stamp.modifiedNs =
        std::chrono::duration_cast<std::chrono::nanoseconds>(wallClock.time_since_epoch()).count() + changeCounter_;
  }
  // Every write is a new file put in place, as a rename would make it.
  stamp.inode = nextInode_++;
  stamp.changedNs = ++changeCounter_;
}

bool FakePlatformServices::lockHeld() const {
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
  if (!enforceStoreLock || !containerPath) return;
  const std::string tasks = path::appendComponent(*containerPath, kTasksDirectoryName);
  if (path::removeLastComponent(path) != tasks || lockHeld()) return;
  ADD_FAILURE() << "task file touched without the store lock: " << operation << " " << path;
}

bool FakePlatformServices::fileExists(const std::string& path) {
  checkTaskFileAccess("exists", path);
  return files.contains(path) || directories.contains(path);
}

Result<void> FakePlatformServices::createDirectory(const std::string& path) {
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

Result<void> FakePlatformServices::removeItem(const std::string& path) {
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
  checkTaskFileAccess("write", path);
  events.push_back("write without sync " + path);
  if (auto failure = writeFailures.find(path); failure != writeFailures.end()) {
    return std::unexpected(failure->second);
  }
  if (!directories.contains(path::removeLastComponent(path))) {
    return std::unexpected(posixError(ENOENT, "cannot write file", path));
  }
  files[path] = std::string(bytes);
  stampWrite(path, false);
  return {};
}

Result<std::string> FakePlatformServices::readFile(const std::string& path, std::size_t limit) {
  checkTaskFileAccess("read", path);
  if (auto failure = readFailures.find(path); failure != readFailures.end()) {
    return std::unexpected(failure->second);
  }
  auto file = files.find(path);
  if (file == files.end()) return std::unexpected(posixError(ENOENT, "cannot read file", path));
  if (file->second.size() > limit) return std::unexpected(posixError(EFBIG, "cannot read file", path));
  return file->second;
}

Result<void> FakePlatformServices::writeFileAtomically(const std::string& path, std::string_view bytes,
                                                       KeepModificationTime keep) {
  checkTaskFileAccess("write", path);
  events.push_back("write " + path);
  if (auto failure = writeFailures.find(path); failure != writeFailures.end()) {
    return std::unexpected(failure->second);
  }
  if (!directories.contains(path::removeLastComponent(path))) {
    return std::unexpected(posixError(ENOENT, "cannot write file", path));
  }
  files[path] = std::string(bytes);
  stampWrite(path, keep == KeepModificationTime::yes);
  return {};
}

Result<std::vector<DirectoryEntry>> FakePlatformServices::listDirectory(const std::string& directory) {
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
    entries.push_back(std::move(entry));
  }
  for (const std::string& sub : directories) {
    if (sub == directory || path::removeLastComponent(sub) != directory) continue;
    DirectoryEntry entry;
    entry.name = path::lastComponent(sub);
    entries.push_back(std::move(entry));
  }
  return entries;
}

Result<std::optional<DirectoryEntry>> FakePlatformServices::describeEntry(const std::string& path) {
  DirectoryEntry entry;
  entry.name = path::lastComponent(path);
  if (directories.contains(path)) return entry;
  const auto file = files.find(path);
  if (file == files.end()) return std::optional<DirectoryEntry>();
  entry.regularFile = true;
  entry.size = file->second.size();
  if (auto stamp = stamps.find(path); stamp != stamps.end()) {
    entry.modifiedNs = stamp->second.modifiedNs;
    entry.changedNs = stamp->second.changedNs;
    entry.inode = stamp->second.inode;
  }
  return entry;
}

std::optional<std::string> FakePlatformServices::appGroupContainerPath(std::string_view) { return containerPath; }

/// A lock of the fake: it remembers the inode of the file it locked, which
/// every replacement of the file changes.
class FakeFileLock final : public FileLock {
 public:
  FakeFileLock(FakePlatformServices& platform, int descriptor, std::string path, std::uint64_t inode)
      : platform_(platform), descriptor_(descriptor), path_(std::move(path)), inode_(inode) {}
  ~FakeFileLock() override { platform_.closeLockFile(descriptor_); }

  bool stillAtPath() override {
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
  events.push_back("open");
  if (failOpenLockFile) return std::unexpected(LockFailure{LockFailure::Step::open, fakeError(EACCES, path)});
  if (!directories.contains(path::removeLastComponent(path))) {
    return std::unexpected(LockFailure{LockFailure::Step::open, posixError(ENOENT, "cannot open", path)});
  }
  if (files.try_emplace(path, "").second) stamps[path] = FileStamp{0, 0, nextInode_++};
  const int descriptor = nextDescriptor_++;
  openDescriptors[descriptor] = false;
  lockFileOfDescriptor_[descriptor] = {path, stamps[path].inode};
  ++descriptorsOpened;
  events.push_back("lock");
  if (failLockExclusive) {
    closeLockFile(descriptor);
    return std::unexpected(LockFailure{LockFailure::Step::lock, fakeError(ENOLCK, path)});
  }
  if (locksHeldElsewhere.contains(path) || lockHeldOn(path)) {
    if (wait == LockWait::no) {
      closeLockFile(descriptor);
      return std::unique_ptr<FileLock>();
    }
    // One thread and no other process here: the wait would never end.
    ADD_FAILURE() << "a lock call would wait for ever on " << path;
    closeLockFile(descriptor);
    return std::unexpected(LockFailure{LockFailure::Step::lock, fakeError(EDEADLK, path)});
  }
  openDescriptors[descriptor] = true;
  return std::make_unique<FakeFileLock>(*this, descriptor, path, stamps[path].inode);
}

void FakePlatformServices::closeLockFile(int descriptor) {
  if (openDescriptors[descriptor]) events.push_back("unlock");
  events.push_back("close");
  openDescriptors.erase(descriptor);
  lockFileOfDescriptor_.erase(descriptor);
}

bool FakePlatformServices::lockHeldOn(const std::string& path) const {
  const auto stamp = stamps.find(path);
  if (!files.contains(path) || stamp == stamps.end()) return false;
  for (const auto& [descriptor, locked] : openDescriptors) {
    const auto file = lockFileOfDescriptor_.find(descriptor);
    if (locked && file != lockFileOfDescriptor_.end() && file->second.path == path &&
        file->second.inode == stamp->second.inode) {
      return true;
    }
  }
  return false;
}

bool FakePlatformServices::fileLockIsHeld(const std::string& path) { return locksHeldElsewhere.contains(path); }

RunningApplication FakePlatformServices::ourWorker(const std::string& bundlePath, int processId,
                                                   bool terminated) const {
  RunningApplication instance;
  instance.processId = processId;
  instance.terminated = terminated;
  instance.bundlePath = bundlePath;
  instance.executablePath = bundlePath + "/Contents/MacOS/Bramble";
  instance.sameUser = true;
  instance.environmentKnown = true;
  if (auto home = environment.find("HOME"); home != environment.end()) instance.home = home->second;
  return instance;
}

std::optional<std::string> FakePlatformServices::environmentValue(const std::string& name) {
  auto value = environment.find(name);
  if (value == environment.end()) return std::nullopt;
  return value->second;
}

std::optional<std::string> FakePlatformServices::currentDirectory() { return workingDirectory; }

std::optional<std::string> FakePlatformServices::executablePath() { return executable; }

std::optional<std::string> FakePlatformServices::bundleIdentifier(const std::string& bundlePath) {
  auto identifier = bundleIdentifiers.find(bundlePath);
  if (identifier == bundleIdentifiers.end()) return std::nullopt;
  return identifier->second;
}

std::vector<RunningApplication> FakePlatformServices::runningApplications(const std::string& bundleIdentifier) {
  auto instances = runningInstances.find(bundleIdentifier);
  if (instances == runningInstances.end()) return {};
  return instances->second;
}

void FakePlatformServices::openApplication(const std::string& bundlePath, const std::vector<std::string>& arguments,
                                           LaunchCompletion completion) {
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
  return std::make_shared<FakeSemaphore>(monotonicClock);
}

MonotonicInstant FakePlatformServices::monotonicNow() { return monotonicClock; }

Result<std::unique_ptr<ChangeWatch>> FakePlatformServices::watchForChanges(
    const std::vector<std::string>& directories) {
  if (watchFailure) return std::unexpected(*watchFailure);
  watchedDirectories.insert(watchedDirectories.end(), directories.begin(), directories.end());
  return std::make_unique<FakeChangeWatch>(*this);
}

bool FakePlatformServices::standardErrorIsTerminal() { return stderrIsTerminal; }

bool FakePlatformServices::audioFileOpensForReading(const std::string& path) { return audioFiles.contains(path); }

Instant FakePlatformServices::now() { return wallClock; }

Uuid FakePlatformServices::newUuid() {
  if (static_cast<std::size_t>(uuidsMade) < nextUuids.size()) return nextUuids[uuidsMade++];
  std::array<std::uint8_t, 16> bytes{};
  const int serial = ++uuidsMade;
  bytes[15] = static_cast<std::uint8_t>(serial);
  bytes[14] = static_cast<std::uint8_t>(serial >> 8);
  return Uuid::fromRandomBytes(bytes);
}

}  // namespace bramble::testing
