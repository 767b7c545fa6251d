#pragma once

#include <expected>
#include <memory>
#include <string>

#include "base/error.h"

namespace bramble {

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

/// Lock files, one open file per hold of a lock. Who else holds a lock is a
/// question about other processes (`OtherProcesses::fileLockHolders`).
class FileLocks {
 public:
  virtual ~FileLocks() = default;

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
};

}  // namespace bramble
