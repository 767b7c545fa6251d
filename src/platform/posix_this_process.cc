// This process: its environment, working directory, program, identifiers,
// machine, standard error, and its end.
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "platform/posix_platform_services.h"

namespace bramble {

std::optional<std::string> PosixPlatformServices::environmentValue(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  // Copies the text out, because the pointer from getenv belongs to the environment and a later
  // change there may invalidate it. A variable set to nothing gives an empty string, not none.
  return std::string(value);
}

std::optional<std::string> PosixPlatformServices::currentDirectory() {
  std::string buffer(256, '\0');
  while (true) {
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) {
      // getcwd ends the path with a zero byte, so this cuts off the unused rest of the buffer.
      buffer.resize(std::strlen(buffer.c_str()));
      return buffer;
    }
    // ERANGE alone means the buffer was too short. Doubling from 256 bytes, the last try is made
    // with 1 MiB.
    if (errno != ERANGE || buffer.size() >= (1u << 20)) return std::nullopt;
    buffer.resize(buffer.size() * 2);
  }
}

std::optional<std::string> PosixPlatformServices::executablePath() {
  std::string buffer(256, '\0');
  while (true) {
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return std::nullopt;
    // readlink truncates silently: a full buffer may mean a longer target.
    if (static_cast<std::size_t>(n) < buffer.size()) {
      // readlink writes no terminating zero, so its count is the only measure of the length.
      buffer.resize(static_cast<std::size_t>(n));
      return buffer;
    }
    if (buffer.size() >= (1u << 20)) return std::nullopt;
    buffer.resize(buffer.size() * 2);
  }
}

int PosixPlatformServices::processId() { return static_cast<int>(::getpid()); }

int PosixPlatformServices::threadId() { return static_cast<int>(::gettid()); }

std::string PosixPlatformServices::hostName() {
  char host[256] = {};
  // One byte is kept back so that the last zero stays in place: a name cut short may come without
  // a terminator.
  if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') return "localhost";
  return host;
}

bool PosixPlatformServices::standardErrorIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

void PosixPlatformServices::exitProcess(int status) { ::_exit(status); }

}  // namespace bramble
