// Files, the home directory, lock files, appending, time and identity on
// Linux.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "base/file_path.h"
#include "base/regular_file.h"
#include "base/unique_fd.h"
#include "platform/posix_appending_file.h"
#include "platform/posix_platform_services.h"

namespace bramble {
namespace {

constexpr std::string_view kCannotCreateDirectory = "cannot create directory";
constexpr std::string_view kCannotRemove = "cannot remove";
constexpr std::string_view kCannotRead = "cannot read file";
constexpr std::string_view kCannotWrite = "cannot write file";

int openRetrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

/// Fills `buffer` from the kernel's random source. Only fails when neither
/// getrandom() nor /dev/urandom is available (a sandbox that forbids both).
bool fillRandom(void* buffer, std::size_t size) {
  auto* out = static_cast<unsigned char*>(buffer);
  std::size_t filled = 0;
  while (filled < size) {
    const ssize_t n = ::getrandom(out + filled, size - filled, 0);
    if (n > 0) {
      filled += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  if (filled == size) return true;

  // getrandom() can be refused by a seccomp filter that predates it.
  UniqueFd urandom(openRetrying("/dev/urandom", O_RDONLY | O_CLOEXEC));
  if (!urandom) return false;
  while (filled < size) {
    const ssize_t n = ::read(urandom.get(), out + filled, size - filled);
    if (n > 0) {
      filled += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

Result<void> posixFailure(std::string_view operation, std::string_view path) {
  return std::unexpected(posixError(errno, operation, path));
}

bool isDirectory(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

/// mkdir -p: makes `path` and its missing parents with `mode` (less the
/// umask). The error names the directory whose creation failed.
int fsyncRetrying(int fd) {
  int result;
  do {
    result = ::fsync(fd);
  } while (result != 0 && errno == EINTR);
  return result;
}

/// Flushes the entries of `directory` (names made, renamed or removed in
/// it) to disk. Some file systems cannot flush a directory at all; nothing
/// more can be done there, and that counts as done. False with errno set.
bool flushDirectory(const std::string& directory) {
  const UniqueFd handle(openRetrying(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!handle) return false;
  return fsyncRetrying(handle.get()) == 0 || errno == EINVAL || errno == ENOTSUP;
}

/// Makes `path` and its missing parents. Each directory made is flushed into
/// its parent: a file written durably inside it would otherwise be lost with
/// it in a power loss.
Result<void> makeDirectories(const std::string& path, mode_t mode) {
  if (path.empty()) {
    errno = ENOENT;
    return posixFailure(kCannotCreateDirectory, path);
  }
  // Nearly always the directory is there already: one stat answers that.
  if (isDirectory(path)) return {};
  const std::string parent = path::removeLastComponent(path);
  const auto made = [&]() -> Result<void> {
    if (!flushDirectory(parent)) return posixFailure(kCannotCreateDirectory, path);
    return {};
  };
  if (::mkdir(path.c_str(), mode) == 0) return made();
  if (errno == EEXIST) {
    // Something is there: success only when it is (or leads to) a directory.
    if (isDirectory(path)) return {};
    errno = EEXIST;
    return posixFailure(kCannotCreateDirectory, path);
  }
  if (errno != ENOENT) return posixFailure(kCannotCreateDirectory, path);

  if (parent == path) return posixFailure(kCannotCreateDirectory, path);
  if (auto madeParent = makeDirectories(parent, mode); !madeParent) return madeParent;

  if (::mkdir(path.c_str(), mode) == 0) return made();
  // Another process may have made it between our two attempts.
  if (errno == EEXIST && isDirectory(path)) return {};
  return posixFailure(kCannotCreateDirectory, path);
}

/// Empties the directory open on `directory` (whose path is `path`, for
/// messages) without following symbolic links: a link is removed, never
/// what it points to.
Result<void> removeContents(int directory, const std::string& path) {
  // fdopendir takes over a descriptor of its own, so the caller's stays valid.
  const int listing = ::fcntl(directory, F_DUPFD_CLOEXEC, 0);
  if (listing < 0) return posixFailure(kCannotRemove, path);
  DIR* stream = ::fdopendir(listing);
  if (stream == nullptr) {
    const int saved = errno;
    ::close(listing);
    errno = saved;
    return posixFailure(kCannotRemove, path);
  }
  struct DirCloser {
    DIR* stream;
    ~DirCloser() { ::closedir(stream); }
  } closer{stream};

  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (entry == nullptr) {
      if (errno != 0) return posixFailure(kCannotRemove, path);
      return {};
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string child = path::appendComponent(path, name);

    bool childIsDirectory = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat info;
      if (::fstatat(directory, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // removed meanwhile by someone else
        return posixFailure(kCannotRemove, child);
      }
      childIsDirectory = S_ISDIR(info.st_mode);
    }

    if (childIsDirectory) {
      UniqueFd sub(::openat(directory, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub) return posixFailure(kCannotRemove, child);
      if (auto emptied = removeContents(sub.get(), child); !emptied) return emptied;
    }
    if (::unlinkat(directory, entry->d_name, childIsDirectory ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT) {
      return posixFailure(kCannotRemove, child);
    }
  }
}

/// A name for a temporary next to `name`: hidden, recognisable, and unique
/// with high probability.
std::string randomTemporaryName(std::string_view name) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::array<unsigned char, path::kTemporarySuffixLength> random{};
  if (!fillRandom(random.data(), random.size())) {
    // Uniqueness still comes from O_EXCL; the suffix only spreads the names.
    const auto seed = static_cast<unsigned long>(::getpid()) ^
                      static_cast<unsigned long>(std::chrono::steady_clock::now().time_since_epoch().count());
    for (std::size_t i = 0; i < random.size(); ++i) {
      random[i] = static_cast<unsigned char>(seed >> (i * 8));
    }
  }
  std::string suffix;
  for (const unsigned char byte : random) suffix += kAlphabet[byte % (sizeof kAlphabet - 1)];
  return path::temporaryName(name, suffix);
}

/// A temporary file that is removed again unless it was renamed into place.
class TemporaryFile {
 public:
  TemporaryFile(std::string path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() {
    fd_.reset();
    if (!committed_) ::unlink(path_.c_str());
  }

  const std::string& path() const { return path_; }
  UniqueFd& fd() { return fd_; }
  void markCommitted() { committed_ = true; }

 private:
  std::string path_;
  UniqueFd fd_;
  bool committed_ = false;
};

/// A new temporary file in `directory`, named after `name`, with `mode`
/// less the umask. O_EXCL makes the name ours alone; O_NOFOLLOW refuses a
/// planted link. Failures are reported for `path`, the file it stands for.
Result<TemporaryFile> temporaryBeside(const std::string& path, const std::string& directory, std::string_view name,
                                      mode_t mode) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string temporaryPath = path::appendComponent(directory, randomTemporaryName(name));
    UniqueFd fd(openRetrying(temporaryPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
    if (fd) return Result<TemporaryFile>(std::in_place, std::move(temporaryPath), std::move(fd));
    if (errno != EEXIST) break;
  }
  return std::unexpected(posixFailure(kCannotWrite, path).error());
}

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = EIO;  // a regular file never accepts nothing; do not spin
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

/// Replaces the file at `path` with `bytes` through a temporary in the same
/// directory and a rename, so that a reader sees the old content or the new,
/// never a part. With `durable` the data and the rename are flushed to disk
/// before this returns.
Result<void> replaceFile(const std::string& path, std::string_view bytes, KeepModificationTime keep, bool durable) {
  const std::string name = path::lastComponent(path);
  if (path.empty() || name == "/" || name == "." || name == "..") {
    errno = path.empty() ? ENOENT : EISDIR;
    return posixFailure(kCannotWrite, path);
  }
  // The temporary lives in the target's directory: rename() is atomic only
  // within one file system.
  const std::string directory = path::removeLastComponent(path);

  // Owner only: task records name the user's recordings, and transcripts
  // hold what was said; the tool and the worker run as the same user.
  auto opened = temporaryBeside(path, directory, name, 0600);
  if (!opened) return std::unexpected(std::move(opened.error()));
  TemporaryFile& temporary = *opened;

  if (!writeAll(temporary.fd().get(), bytes)) return posixFailure(kCannotWrite, path);
  // A durable write's data must be on disk before the rename makes it
  // visible under the real name; otherwise a crash could leave an empty or
  // partial task file.
  if (durable && fsyncRetrying(temporary.fd().get()) != 0) return posixFailure(kCannotWrite, path);
  if (keep == KeepModificationTime::yes) {
    struct stat replaced;
    if (::stat(path.c_str(), &replaced) == 0) {
      const struct timespec times[2] = {{0, UTIME_OMIT}, replaced.st_mtim};
      if (::futimens(temporary.fd().get(), times) != 0) return posixFailure(kCannotWrite, path);
    } else if (errno != ENOENT) {
      return posixFailure(kCannotWrite, path);
    }
  }
  if (temporary.fd().close() != 0) return posixFailure(kCannotWrite, path);

  if (::rename(temporary.path().c_str(), path.c_str()) != 0) {
    return posixFailure(kCannotWrite, path);
  }
  temporary.markCommitted();
  // Without durability the rename alone makes the change atomic for
  // readers, and every flush is given up.
  if (!durable) return {};

  // The rename itself is durable only once the directory is flushed: the
  // tool prints the task's identifier after this returns, and that task must
  // survive a crash. The new content is already in place if this fails, but
  // the caller must not promise durability it does not have.
  if (!flushDirectory(directory)) return posixFailure(kCannotWrite, path);
  return {};
}

/// Writes `bytes` into what is already open at `path` (a device, a FIFO),
/// as a shell redirection does: nothing is made or replaced.
Result<void> writeInto(const std::string& path, std::string_view bytes, int flags) {
  const UniqueFd fd(openRetrying(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | flags));
  if (!fd) return posixFailure(kCannotWrite, path);
  if (!writeAll(fd.get(), bytes)) return posixFailure(kCannotWrite, path);
  return {};
}

/// A new document at `path`, or the regular file there replaced keeping
/// `replaced`'s mode and owner: a temporary beside it, flushed, then renamed
/// over it. A new one never replaces what appeared at `path` meanwhile.
Result<void> replaceDocument(const std::string& path, std::string_view bytes, const struct stat* replaced) {
  const std::string name = path::lastComponent(path);
  const std::string directory = path::removeLastComponent(path);
  // 0666 less the umask, as a file the user makes in a shell gets.
  auto opened = temporaryBeside(path, directory, name, 0666);
  if (!opened) return std::unexpected(std::move(opened.error()));
  TemporaryFile& temporary = *opened;
  if (replaced != nullptr) {
    struct stat made;
    if (::fstat(temporary.fd().get(), &made) != 0) return posixFailure(kCannotWrite, path);
    if ((made.st_uid != replaced->st_uid || made.st_gid != replaced->st_gid) &&
        ::fchown(temporary.fd().get(), replaced->st_uid, replaced->st_gid) != 0) {
      // Another user's file that this user may write: written in place, as
      // cp does, since a replacement could not keep its owner.
      return writeInto(path, bytes, O_TRUNC | O_NOFOLLOW);
    }
    if (::fchmod(temporary.fd().get(), replaced->st_mode & 0777) != 0) return posixFailure(kCannotWrite, path);
  }
  if (!writeAll(temporary.fd().get(), bytes) || fsyncRetrying(temporary.fd().get()) != 0) {
    return posixFailure(kCannotWrite, path);
  }
  if (temporary.fd().close() != 0) return posixFailure(kCannotWrite, path);
  const unsigned flags = replaced == nullptr ? RENAME_NOREPLACE : 0;
  if (::renameat2(AT_FDCWD, temporary.path().c_str(), AT_FDCWD, path.c_str(), flags) != 0) {
    // A file system without the flag: the look an instant ago must do.
    if (!(errno == EINVAL && flags != 0) || ::rename(temporary.path().c_str(), path.c_str()) != 0) {
      return posixFailure(kCannotWrite, path);
    }
  }
  temporary.markCommitted();
  return {};
}

}  // namespace

Result<void> PosixPlatformServices::writeDocument(const std::string& path, std::string_view bytes) {
  // A link is followed to the file it names, which is then written as if
  // named itself; the link stays. One that names nothing is refused: the
  // document would land at a place the user never named.
  std::string target = path;
  struct stat info;
  if (::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
    const std::unique_ptr<char, void (*)(void*)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (resolved == nullptr) {
      const int cause = errno;
      return std::unexpected(Error{
          std::string(kPosixErrorDomain), cause,
          "cannot write file " + path + ": a symbolic link to nothing that exists (" + std::strerror(cause) + ")"});
    }
    target = resolved.get();
  }
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (::stat(target.c_str(), &info) != 0) {
      if (errno != ENOENT) return posixFailure(kCannotWrite, target);
      auto made = replaceDocument(target, bytes, nullptr);
      // Something appeared under the name since the look: look again.
      if (!made && made.error().code == EEXIST) continue;
      return made;
    }
    if (S_ISREG(info.st_mode)) return replaceDocument(target, bytes, &info);
    if (S_ISDIR(info.st_mode)) {
      errno = EISDIR;
      return posixFailure(kCannotWrite, target);
    }
    if (S_ISCHR(info.st_mode) || S_ISFIFO(info.st_mode)) return writeInto(target, bytes, 0);
    return std::unexpected(Error{std::string(kPosixErrorDomain), EINVAL,
                                 "cannot write file " + target + ": " +
                                     (S_ISBLK(info.st_mode) ? "a block device" : "a socket") +
                                     " is no place for a document"});
  }
  return posixFailure(kCannotWrite, target);
}

Result<void> PosixPlatformServices::syncDirectory(const std::string& path) {
  if (!flushDirectory(path)) return posixFailure("cannot flush directory", path);
  return {};
}

bool PosixPlatformServices::fileExists(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

Result<void> PosixPlatformServices::createDirectory(const std::string& path) { return makeDirectories(path, 0777); }

Result<void> PosixPlatformServices::removeItem(const std::string& path) {
  struct stat info;
  if (::lstat(path.c_str(), &info) != 0) return posixFailure(kCannotRemove, path);
  if (!S_ISDIR(info.st_mode)) {
    if (::unlink(path.c_str()) != 0) return posixFailure(kCannotRemove, path);
    return {};
  }
  UniqueFd directory(openRetrying(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!directory) return posixFailure(kCannotRemove, path);
  if (auto emptied = removeContents(directory.get(), path); !emptied) return emptied;
  directory.reset();
  if (::rmdir(path.c_str()) != 0) return posixFailure(kCannotRemove, path);
  return {};
}

namespace {

/// The regular file at `path` opened for reading (see `openRegularFile`),
/// or the error that reading it would report.
Result<OpenedRegularFile> openForReading(const std::string& path) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer,
  // and some devices wait for a carrier, for ever. It changes nothing for a
  // regular file. The type is then judged on the descriptor, not on the name,
  // which someone may have swapped between a check and the open.
  auto opened = openRegularFile(path);
  if (opened) return std::move(*opened);
  const RegularFileRefusal& refusal = opened.error();
  if (refusal.step != RegularFileRefusal::Step::notRegular) {
    return std::unexpected(posixError(refusal.error, kCannotRead, path));
  }
  if (refusal.directory) return std::unexpected(posixError(EISDIR, kCannotRead, path));
  return std::unexpected(
      Error{std::string(kPosixErrorDomain), EINVAL, std::string(kCannotRead) + " " + path + ": not a regular file"});
}

/// Reads the regular file at `path` whole; `facts` hears its status as it
/// is on the opened file.
Result<std::string> readRegularFile(const std::string& path, std::size_t limit, struct stat* facts) {
  auto opened = openForReading(path);
  if (!opened) return std::unexpected(std::move(opened.error()));
  UniqueFd fd = std::move(opened->fd);
  const struct stat& info = opened->status;
  // The size is only a hint: the file may grow while it is read, and files
  // under /proc report zero. A size over the limit settles it before any
  // memory is taken.
  if (info.st_size > 0 && static_cast<std::uint64_t>(info.st_size) > limit) {
    return std::unexpected(posixError(EFBIG, kCannotRead, path));
  }
  if (facts != nullptr) *facts = info;
  std::string bytes;
  if (info.st_size > 0) bytes.reserve(static_cast<std::size_t>(info.st_size));
  std::array<char, 64 * 1024> chunk;
  while (true) {
    // One byte more than the limit allows tells a file that grew past it.
    const std::size_t room = limit - bytes.size();
    const std::size_t wanted = room < chunk.size() ? room + 1 : chunk.size();
    const ssize_t n = ::read(fd.get(), chunk.data(), wanted);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(posixError(errno, kCannotRead, path));
    }
    if (n == 0) break;
    if (bytes.size() + static_cast<std::size_t>(n) > limit) {
      return std::unexpected(posixError(EFBIG, kCannotRead, path));
    }
    bytes.append(chunk.data(), static_cast<std::size_t>(n));
  }
  return bytes;
}

}  // namespace

Result<std::string> PosixPlatformServices::readFile(const std::string& path, std::size_t limit) {
  return readRegularFile(path, limit, nullptr);
}

Result<PlatformServices::OwnedFileContents> PosixPlatformServices::readFileOfOwner(const std::string& path,
                                                                                   std::size_t limit) {
  struct stat info {};
  auto bytes = readRegularFile(path, limit, &info);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return OwnedFileContents{std::move(*bytes), info.st_uid == ::geteuid(), static_cast<unsigned>(info.st_mode & 07777)};
}

Result<std::string> PosixPlatformServices::readFilePart(const std::string& path, std::uint64_t offset,
                                                        std::size_t limit) {
  auto opened = openForReading(path);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const UniqueFd fd = std::move(opened->fd);
  std::string bytes(limit, '\0');
  std::size_t filled = 0;
  while (filled < limit) {
    const ssize_t n = ::pread(fd.get(), bytes.data() + filled, limit - filled, static_cast<off_t>(offset + filled));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(posixError(errno, kCannotRead, path));
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  bytes.resize(filled);
  return bytes;
}

Result<void> PosixPlatformServices::writeFileAtomically(const std::string& path, std::string_view bytes,
                                                        KeepModificationTime keep) {
  return replaceFile(path, bytes, keep, /*durable=*/true);
}

Result<void> PosixPlatformServices::writeFileAtomicallyWithoutSync(const std::string& path, std::string_view bytes) {
  return replaceFile(path, bytes, KeepModificationTime::no, /*durable=*/false);
}

namespace {

DirectoryEntry describedEntry(std::string name, const struct stat& info) {
  DirectoryEntry entry;
  entry.name = std::move(name);
  entry.regularFile = S_ISREG(info.st_mode);
  entry.directory = S_ISDIR(info.st_mode);
  entry.symbolicLink = S_ISLNK(info.st_mode);
  entry.sameUser = info.st_uid == ::geteuid();
  entry.modifiedNs = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
  entry.changedNs = static_cast<std::int64_t>(info.st_ctim.tv_sec) * 1'000'000'000 + info.st_ctim.tv_nsec;
  entry.inode = info.st_ino;
  entry.size = static_cast<std::uint64_t>(info.st_size);
  return entry;
}

}  // namespace

Result<std::vector<DirectoryEntry>> PosixPlatformServices::listDirectory(const std::string& directory) {
  constexpr std::string_view kCannotList = "cannot list directory";
  UniqueFd fd(openRetrying(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected(posixError(errno, kCannotList, directory));
  // fdopendir takes the descriptor over; keep ours for fstatat.
  const int listing = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0);
  if (listing < 0) return std::unexpected(posixError(errno, kCannotList, directory));
  DIR* stream = ::fdopendir(listing);
  if (stream == nullptr) {
    const int saved = errno;
    ::close(listing);
    return std::unexpected(posixError(saved, kCannotList, directory));
  }
  const std::unique_ptr<DIR, int (*)(DIR*)> closer(stream, &::closedir);

  std::vector<DirectoryEntry> entries;
  while (true) {
    errno = 0;
    const dirent* found = ::readdir(stream);
    if (found == nullptr) {
      if (errno != 0) return std::unexpected(posixError(errno, kCannotList, directory));
      return entries;
    }
    const std::string_view name = found->d_name;
    if (name == "." || name == "..") continue;
    struct stat info;
    if (::fstatat(fd.get(), found->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // removed meanwhile
      return std::unexpected(posixError(errno, kCannotList, path::appendComponent(directory, name)));
    }
    entries.push_back(describedEntry(std::string(name), info));
  }
}

Result<std::optional<DirectoryEntry>> PosixPlatformServices::describeEntry(const std::string& path) {
  struct stat info;
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return std::optional<DirectoryEntry>();
    return std::unexpected(posixError(errno, "cannot look up", path));
  }
  return std::optional<DirectoryEntry>(describedEntry(path::lastComponent(path), info));
}

std::optional<std::string> PosixPlatformServices::homeDirectory() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') return std::nullopt;
  // Another user's home is no home of ours, whoever we are. A home that
  // cannot be looked at (missing, below a file) is no refusal.
  struct stat homeStatus {};
  if (::stat(home, &homeStatus) == 0 && homeStatus.st_uid != ::geteuid()) return std::nullopt;
  return std::string(home);
}

Result<void> PosixPlatformServices::createPrivateDirectory(const std::string& path) {
  return makeDirectories(path, 0700);
}

namespace {

/// A lock held on an open lock file; closing the only descriptor of the
/// open file releases it.
class PosixFileLock final : public FileLock {
 public:
  PosixFileLock(std::string path, UniqueFd fd, LockFileLink link, dev_t device, ino_t inode)
      : path_(std::move(path)), fd_(std::move(fd)), link_(link), device_(device), inode_(inode) {}
  ~PosixFileLock() override {
    ::flock(fd_.get(), LOCK_UN);  // the outcome is not looked at
  }

  bool stillAtPath() override {
    struct stat atPath {};
    const int found = link_ == LockFileLink::follow ? ::stat(path_.c_str(), &atPath) : ::lstat(path_.c_str(), &atPath);
    return found == 0 && atPath.st_dev == device_ && atPath.st_ino == inode_;
  }

 private:
  std::string path_;
  UniqueFd fd_;
  LockFileLink link_;
  dev_t device_;
  ino_t inode_;
};

LockResult lockFailure(LockFailure::Step step, int errnum, const std::string& path) {
  return std::unexpected(
      LockFailure{step, posixError(errnum, step == LockFailure::Step::open ? "cannot open" : "cannot lock", path)});
}

/// How often a lock is taken again because the file at the path changed
/// while it was being taken. Someone would have to replace the file again
/// and again; past this the last lock is kept, as if nothing were checked.
constexpr int kLockAttempts = 8;

}  // namespace

LockResult PosixPlatformServices::lockFile(const std::string& path, LockWait wait, LockFileLink link) {
  std::unique_ptr<PosixFileLock> held;
  for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
    held.reset();  // a lock on a file that has left the path keeps nobody out
    // Close-on-exec above all here: the lock belongs to the open file, so a
    // launched worker that inherited it would keep the lock.
    const int flags = O_RDWR | O_CREAT | O_CLOEXEC | (link == LockFileLink::refuse ? O_NOFOLLOW : 0);
    UniqueFd fd(openRetrying(path.c_str(), flags, 0600));
    if (!fd) return lockFailure(LockFailure::Step::open, errno, path);
    int status = 0;
    while ((status = ::flock(fd.get(), wait == LockWait::untilFree ? LOCK_EX : LOCK_EX | LOCK_NB)) != 0 &&
           errno == EINTR) {}
    if (status != 0) {
      const int error = errno;
      if (wait == LockWait::no && error == EWOULDBLOCK) return std::unique_ptr<FileLock>();
      ::flock(fd.get(), LOCK_UN);
      return lockFailure(LockFailure::Step::lock, error, path);
    }
    struct stat locked {};
    if (::fstat(fd.get(), &locked) != 0) {
      const int error = errno;
      ::flock(fd.get(), LOCK_UN);
      return std::unexpected(LockFailure{LockFailure::Step::lock, posixError(error, "cannot look up", path)});
    }
    held = std::make_unique<PosixFileLock>(path, std::move(fd), link, locked.st_dev, locked.st_ino);
    if (held->stillAtPath()) break;
  }
  return std::unique_ptr<FileLock>(std::move(held));
}

bool PosixPlatformServices::fileLockIsHeld(const std::string& path) {
  // Read-only and without O_CREAT: looking must not make the file. A shared
  // lock is refused exactly when someone holds an exclusive one.
  const UniqueFd file(openRetrying(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0));
  if (!file) return false;
  int result = 0;
  while ((result = ::flock(file.get(), LOCK_SH | LOCK_NB)) != 0 && errno == EINTR) {}
  return result != 0 && errno == EWOULDBLOCK;
}

Instant PosixPlatformServices::now() { return std::chrono::floor<Instant::duration>(std::chrono::system_clock::now()); }

Uuid PosixPlatformServices::newUuid() {
  std::array<std::uint8_t, 16> random{};
  // A predictable or repeated identifier would let one task overwrite
  // another's file, so there is no weaker fallback.
  if (!fillRandom(random.data(), random.size())) std::abort();
  return Uuid::fromRandomBytes(random);
}

Result<void> PosixPlatformServices::removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return posixFailure(kCannotRemove, path);
  return {};
}

void PosixAppendingFile::append(std::string_view bytes) {
  // One write: O_APPEND keeps each append whole beside other writers.
  (void)!::write(fd_.get(), bytes.data(), bytes.size());
}

std::optional<std::uint64_t> PosixAppendingFile::size() {
  struct stat status {};
  if (::fstat(fd_.get(), &status) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(status.st_size);
}

bool PosixAppendingFile::stillAtPath() {
  struct stat open {};
  struct stat atPath {};
  return ::fstat(fd_.get(), &open) == 0 && ::stat(path_.c_str(), &atPath) == 0 && open.st_dev == atPath.st_dev &&
         open.st_ino == atPath.st_ino;
}

void PosixAppendingFile::redirect(const std::vector<int>& descriptors) {
  for (const int descriptor : descriptors) (void)::dup2(fd_.get(), descriptor);
}

Result<void> PosixPlatformServices::renameItem(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return posixFailure("cannot rename", from);
  return {};
}

Result<std::unique_ptr<AppendingFile>> PosixPlatformServices::openForAppending(const std::string& path) {
  UniqueFd fd(openRetrying(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return std::unexpected(posixError(errno, "cannot open", path));
  return std::make_unique<PosixAppendingFile>(path, std::move(fd));
}

}  // namespace bramble
