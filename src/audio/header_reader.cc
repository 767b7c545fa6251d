#include "audio/header_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "base/regular_file.h"

namespace bramble::audio_probe {

ReadOnlyFile::ReadOnlyFile(const std::string& path) {
  // Only a regular file is read, judged on what was opened: a FIFO put in
  // place after an earlier check would otherwise block the open or the reads.
  if (auto opened = openRegularFile(path)) file_ = std::move(opened->fd);
}

std::uint64_t ReadOnlyFile::size() const {
  struct stat status {};
  if (!file_ || ::fstat(file_.get(), &status) != 0 || status.st_size < 0) return 0;
  return static_cast<std::uint64_t>(status.st_size);
}

bool ReadOnlyFile::readAt(std::uint64_t offset, unsigned char* into, std::size_t size) const {
  if (!file_ || offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) - size) {
    return false;
  }
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(file_.get(), into + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace bramble::audio_probe
