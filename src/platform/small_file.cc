/*
 * Reads a whole file in blocks of up to 4096 bytes, giving up once the total would pass the
 * caller's limit.
 */
#include "platform/small_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/regular_file.h"

namespace bramble {
std::optional<std::string> readSmallFile(const std::string& path, std::size_t limit) {
  auto opened = openRegularFile(path);
  if (!opened) return std::nullopt;
  const UniqueFd file = std::move(opened->fd);
  std::string bytes;
  char buffer[4096];
  for (;;) {
    const ssize_t count = ::read(file.get(), buffer, sizeof buffer);
    if (count == 0) return bytes;
    if (count < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    // Checked before appending: with a limit of 5000, reads of 4096 and 904 bytes fit, and one
    // byte more gives none.
    if (bytes.size() + static_cast<std::size_t>(count) > limit) return std::nullopt;
    bytes.append(buffer, static_cast<std::size_t>(count));
  }
}

}  // namespace bramble
