/*
 * Opens a path and passes the file on only after checking the type of the opened descriptor
 * itself, giving the failing step otherwise.
 */
#include "base/regular_file.h"

#include <fcntl.h>

#include <cerrno>

namespace bramble {

std::expected<OpenedRegularFile, RegularFileRefusal> openRegularFile(const std::string& path) {
  using Step = RegularFileRefusal::Step;
  if (path.find('\0') != std::string::npos) return std::unexpected(RegularFileRefusal{Step::open, EINVAL});
  OpenedRegularFile opened;
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(RegularFileRefusal{Step::open, errno});
  // Ownership passes to `opened` before the checks, so each refusal below closes the descriptor;
  // errno is copied into the refusal before that close can change it.
  opened.fd.reset(fd);
  if (::fstat(fd, &opened.status) != 0) return std::unexpected(RegularFileRefusal{Step::status, errno});
  if (!S_ISREG(opened.status.st_mode)) {
    return std::unexpected(RegularFileRefusal{Step::notRegular, 0, S_ISDIR(opened.status.st_mode)});
  }
  return opened;
}

}  // namespace bramble
