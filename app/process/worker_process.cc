#include "app/process/worker_process.h"

#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <fstream>
#include <string>

namespace bramble::app {
namespace {

/// The executable's last component, without the mark the kernel adds when
/// the file was replaced or removed since (a rebuild while a worker runs).
std::optional<std::string> executableNameOf(const std::string& link) {
  char target[4096];
  const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
  if (length <= 0) return std::nullopt;
  std::string path(target, static_cast<std::size_t>(length));
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::optional<ProcessFacts> lookUpProcess(long pid) {
  const std::string directory = "/proc/" + std::to_string(pid);
  // Another user's executable link cannot be read: not one of our workers.
  auto name = executableNameOf(directory + "/exe");
  if (!name) return std::nullopt;
  ProcessFacts facts{std::move(*name), false};
  std::ifstream stat(directory + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return std::nullopt;
  // "pid (command) state ...": the command may hold spaces and parentheses.
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return std::nullopt;
  facts.zombie = line[close + 2] == 'Z' || line[close + 2] == 'X';
  return facts;
}

std::string ownExecutableName() { return executableNameOf("/proc/self/exe").value_or(""); }

std::string ownHostName() {
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') std::snprintf(host, sizeof host, "localhost");
  return host;
}

bool workerMayBeAlive(std::string_view workerId, std::string_view ownHost, std::string_view executableName,
                      const ProcessLookUp& lookUp) {
  const std::size_t colon = workerId.rfind(':');
  if (colon == std::string_view::npos) return false;
  if (workerId.substr(0, colon) != ownHost) return false;
  const std::string_view digits = workerId.substr(colon + 1);
  long pid = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (error != std::errc() || end != digits.data() + digits.size() || pid <= 0) return false;
  const std::optional<ProcessFacts> facts = lookUp(pid);
  return facts && !facts->zombie && facts->executableName == executableName;
}

}  // namespace bramble::app
