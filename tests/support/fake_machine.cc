/*
 * Keeps the shared state behind the fakes: directories, files, their stamps, and which descriptors
 * hold which lock. Public methods take the mutex and call one another while holding it, so it has
 * to be one that a thread can lock repeatedly. Writes renew a file's inode, and lock lookups by
 * path compare inodes, so a lock stays with the file it was taken on and does not pass to a
 * replacement.
 */
#include "support/fake_machine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>

#include "base/file_path.h"
#include "store/container.h"

namespace bramble::testing {

Error fakeError(int errnum, const std::string& what) { return posixError(errnum, "fake failure of", what); }

FakeMachine::FakeMachine() {
  addDirectory(kContainer);
  addDirectory("/cwd");
}

void FakeMachine::addDirectory(const std::string& path) {
  const std::lock_guard hold(mutex);
  std::string current = path;
  while (true) {
    // Adds the path and each ancestor up to the root, so no directory in the set lacks its parent.
    // The path must be absolute for the loop to end.
    directories.insert(current);
    if (current == "/") break;
    current = path::removeLastComponent(current);
  }
}

void FakeMachine::addFile(const std::string& path, std::string bytes) {
  const std::lock_guard hold(mutex);
  addDirectory(path::removeLastComponent(path));
  files[path] = std::move(bytes);
  stampWrite(path, false);
}

void FakeMachine::stampWrite(const std::string& path, bool keepModificationTime) {
  const std::lock_guard hold(mutex);
  FileStamp& stamp = stamps[path];
  // Inode 0 marks a stamp that the lookup above has just created: there is no earlier time to
  // keep, so one is set even when keeping was asked for.
  if (!keepModificationTime || stamp.inode == 0) {
    // Adding the counter gives later writes later times while the clock stands still: with the
    // counter at 4 the file gets the clock plus 4 ns, and the next one plus 5.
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

void FakeMachine::restoreDisk(std::set<std::string> newDirectories, std::map<std::string, std::string> newFiles,
                              std::map<std::string, FileStamp> newStamps) {
  const std::lock_guard hold(mutex);
  directories = std::move(newDirectories);
  files = std::move(newFiles);
  stamps = std::move(newStamps);
  for (const auto& [file, stamp] : stamps) {
    // The counters only move up. If the highest restored inode is 12, the next write gets at least
    // 13 and cannot be confused with a restored file.
    nextInode_ = std::max(nextInode_, stamp.inode + 1);
    changeCounter_ = std::max(changeCounter_, stamp.changedNs + 1);
  }
}

bool FakeMachine::lockHeld() const {
  const std::lock_guard hold(mutex);
  // The descriptor map holds only a locked flag, so the second map is needed to see whether the
  // lock is the store's. Any thread's lock counts here.
  for (const auto& [descriptor, locked] : openDescriptors) {
    const auto file = lockFileOfDescriptor_.find(descriptor);
    if (locked && file != lockFileOfDescriptor_.end() &&
        path::lastComponent(file->second.path) == kTaskStoreLockFileName) {
      return true;
    }
  }
  return false;
}

void FakeMachine::checkTaskFileAccess(std::string_view operation, const std::string& path) const {
  const std::lock_guard hold(mutex);
  // The container path comes from the home directory, so without one there is no tasks directory
  // to guard.
  if (!enforceStoreLock || !home) return;
  const auto container = appGroupContainerPath(*home, kAppGroupIdentifier);
  if (!container) return;
  const std::string tasks = path::appendComponent(*container, kTasksDirectoryName);
  // Only direct children of the tasks directory need the lock; the directory itself does not.
  if (path::removeLastComponent(path) != tasks) return;
  for (const auto& [descriptor, locked] : openDescriptors) {
    const auto file = lockFileOfDescriptor_.find(descriptor);
    // The lock must belong to the calling thread: one held by another thread does not entitle this
    // one to touch a task file.
    if (locked && file != lockFileOfDescriptor_.end() && file->second.owner == std::this_thread::get_id() &&
        path::lastComponent(file->second.path) == kTaskStoreLockFileName) {
      return;
    }
  }
  ADD_FAILURE() << "task file touched without the store lock: " << operation << " " << path;
}

void FakeMachine::describeKind(DirectoryEntry& entry, const std::string& path) const {
  entry.directory = directories.contains(path);
  entry.symbolicLink = symbolicLinks.contains(path);
  // Has to come after the lookups above, as a link is reported as itself and not as the directory
  // its path may also name.
  if (entry.symbolicLink) entry.regularFile = entry.directory = false;
  entry.sameUser = !otherUsersEntries.contains(path);
}

void FakeMachine::closeLockFile(int descriptor) {
  const std::lock_guard hold(mutex);
  // Closing a locked descriptor also unlocks it, and the event list shows that first. An unknown
  // descriptor is briefly added as unlocked by this lookup and erased again below.
  if (openDescriptors[descriptor]) events.push_back("unlock");
  events.push_back("close");
  openDescriptors.erase(descriptor);
  lockFileOfDescriptor_.erase(descriptor);
  lockReleased_.notify_all();
}

// Takes no lock itself, so the caller must hold the mutex. A descriptor whose inode differs from
// the path's current one locked an earlier file of that name and is passed over.
FakeMachine::HeldBy FakeMachine::lockHolder(const std::string& path) const {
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

bool FakeMachine::lockHeldOn(const std::string& path) const {
  const std::lock_guard hold(mutex);
  return lockHolder(path) != HeldBy::nobody;
}

void FakeMachine::addBundle(const std::string& bundlePath, const std::string& identifier) {
  // The identifier goes into the XML as it is, so it must not contain characters that need
  // escaping.
  addFile(path::appendComponent(bundlePath, "Contents/Info.plist"),
          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
          "  <key>CFBundleIdentifier</key>\n  <string>" +
              identifier + "</string>\n</dict>\n</plist>\n");
}

RunningApplication FakeMachine::ourWorker(const std::string& bundlePath, int processId, bool terminated) const {
  const std::lock_guard hold(mutex);
  RunningApplication instance;
  instance.processId = processId;
  instance.terminated = terminated;
  instance.bundlePath = bundlePath;
  instance.executablePath = bundlePath + "/Contents/MacOS/Bramble";
  instance.sameUser = true;
  instance.environmentKnown = true;
  // Without HOME in the environment the home stays unset, although the environment still counts as
  // known.
  if (auto value = environment.find("HOME"); value != environment.end()) instance.home = value->second;
  return instance;
}

bool FakeMachine::sendStopSignal(int signal) {
  std::function<void(int)> requested;
  {
    const std::lock_guard hold(mutex);
    // Copied under the mutex and called after its release, so a handler that waits for another
    // thread using the machine does not block it.
    requested = stopSignalsRequested;
  }
  if (!requested) return false;
  requested(signal);
  return true;
}

}  // namespace bramble::testing
