#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace bramble {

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

/// Files and directories: what exists, reading, atomic writing, listing,
/// renaming, removing, flushing, files opened for appending, and the home
/// directory. Methods
/// are thin: they do one system operation and report its outcome.
class FileSystem {
 public:
  virtual ~FileSystem() = default;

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

  /// At most `limit` bytes of the regular file at `path` from byte `offset`
  /// on: fewer at its end, none past it. For reading a large file piece by
  /// piece, in constant memory. Errors as for `readFile`.
  [[nodiscard]] virtual Result<std::string> readFilePart(const std::string& path, std::uint64_t offset,
                                                         std::size_t limit) = 0;

  /// What `readFileOfOwner` gives: the bytes, and who may read them.
  struct OwnedFileContents {
    std::string bytes;
    /// True when the file belongs to the user this process acts as.
    bool sameUser = false;
    /// The permission bits of its mode (0777 and the special bits).
    unsigned permissions = 0;
  };
  /// Reads the file at `path` as `readFile` does, and tells its owner and
  /// permissions as they are on the opened file (a swap of the name between
  /// a look and the read cannot slip another file in): for files that may
  /// hold secrets, which only their owner may be able to read.
  [[nodiscard]] virtual Result<OwnedFileContents> readFileOfOwner(const std::string& path, std::size_t limit) = 0;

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

  /// Writes a document the user asked for to `path`, a place the user chose,
  /// as a shell redirection would put it there but never half written: a
  /// new regular file gets the mode the umask gives (0666 less it); an
  /// existing one is replaced atomically, keeping its mode and owner (one
  /// whose owner cannot be kept is written in place); a symbolic link is
  /// followed and the file it names written (the link stays; one that names
  /// nothing is refused); a character device or a FIFO is written into as
  /// it is. A directory, a block device or a socket is refused.
  [[nodiscard]] virtual Result<void> writeDocument(const std::string& path, std::string_view bytes) = 0;

  /// Replaces the file at `path` with `bytes` atomically (a reader sees the
  /// old or the new content) but does not flush it to disk: after a crash it
  /// may hold either, or be missing. For small files that are rewritten often
  /// and lose nothing of worth in a crash. On failure no temporary is left.
  [[nodiscard]] virtual Result<void> writeFileAtomicallyWithoutSync(const std::string& path,
                                                                    std::string_view bytes) = 0;

  /// The entries of `directory` other than "." and "..", in no set order.
  /// An entry removed while the listing runs is left out.
  [[nodiscard]] virtual Result<std::vector<DirectoryEntry>> listDirectory(const std::string& directory) = 0;

  /// The entry at `path` as `listDirectory` would describe it (a symbolic
  /// link is described, not followed), or none when nothing is there.
  [[nodiscard]] virtual Result<std::optional<DirectoryEntry>> describeEntry(const std::string& path) = 0;

  /// The home directory of the user this process acts as (HOME), or none
  /// when HOME is unset or not an absolute path, or when it belongs to
  /// another user (root run with a user's HOME, say): what lies there is
  /// that user's, who could not use files another user left. A home that
  /// cannot be looked at (missing, below a file) is still given; the first
  /// use of what lies in it reports what fails there.
  virtual std::optional<std::string> homeDirectory() = 0;

  /// `createDirectory`, but each directory it makes is its owner's alone.
  [[nodiscard]] virtual Result<void> createPrivateDirectory(const std::string& path) = 0;

  /// Renames the entry at `from` to `to` in one step, replacing whatever is
  /// at `to` (not a non-empty directory). Both lie in one file system.
  [[nodiscard]] virtual Result<void> renameItem(const std::string& from, const std::string& to) = 0;

  /// Opens the file at `path` for appending, made with mode 0600 when
  /// missing; close-on-exec, and a symbolic link in its place is refused.
  [[nodiscard]] virtual Result<std::unique_ptr<AppendingFile>> openForAppending(const std::string& path) = 0;
};

}  // namespace bramble
