#include "cli/worker_log_command.h"

#include <cerrno>
#include <chrono>

#include "base/file_path.h"
#include "cli/error_codes.h"
#include "cli/task_id_list.h"
#include "store/container.h"

namespace bramble {
namespace {

constexpr std::string_view kUsage = "Usage: BrambleCLI --worker-log [--follow]";
/// The worker moves its log aside past 1 MiB; a larger file is not its log.
constexpr std::size_t kLogLimit = 64 << 20;
/// How often a followed log is looked at when nothing announces a change
/// (appending to a file does not).
constexpr std::chrono::milliseconds kFollowInterval{500};

bool missing(const Error& error) { return error.domain == kPosixErrorDomain && error.code == ENOENT; }

/// Prints a log file as it grows, and its successor when it is moved aside.
class LogFollower {
 public:
  LogFollower(PlatformServices& platform, CommandOutput& output, std::string path)
      : platform_(platform), output_(output), path_(std::move(path)), movedAside_(path_ + ".1") {}

  /// Prints what was added since the last look: the rest of a file that was
  /// moved aside meanwhile, then the file at the path. False when the output
  /// cannot be written.
  bool printNews() {
    auto entry = platform_.describeEntry(path_);
    if (!entry || !*entry || !(*entry)->regularFile) return true;  // not there (yet)
    if (inode_ && (*entry)->inode != *inode_) {
      // Moved aside (or replaced): what was written to it after the last
      // look is in the moved-aside file, if that is still the same file.
      auto old = platform_.describeEntry(movedAside_);
      if (old && *old && (*old)->inode == *inode_ && !printFrom(movedAside_)) return false;
      offset_ = 0;
    }
    inode_ = (*entry)->inode;
    if ((*entry)->size == offset_) return true;
    return printFrom(path_);
  }

 private:
  /// Prints `file` from the offset reached; a file that shrank is printed
  /// from its start.
  bool printFrom(const std::string& file) {
    auto bytes = platform_.readFile(file, kLogLimit);
    if (!bytes) return true;  // gone meanwhile: the next look finds its successor
    if (bytes->size() < offset_) offset_ = 0;
    const bool written = output_.writeOut(std::string_view(*bytes).substr(offset_));
    offset_ = bytes->size();
    return written;
  }

  PlatformServices& platform_;
  CommandOutput& output_;
  const std::string path_;
  const std::string movedAside_;
  std::optional<std::uint64_t> inode_;
  std::size_t offset_ = 0;
};

}  // namespace

int runWorkerLog(const CommandContext& context) {
  PlatformServices& platform = context.platform;
  CommandOutput& output = context.output;
  const auto operands = commandOperands(context.arguments, "--worker-log", {.flags = {"--follow"}});
  if (!operands || !operands->empty()) return reportFailure(output, kInvalidArgs, kUsage);
  auto container = appGroupContainerURL(platform);
  if (!container) return reportFailure(output, kWorkerLogUnreadable, container.error().description);
  const std::string path = path::appendComponent(*container, kWorkerLogFileName);

  // The part moved aside at the last rotation comes first.
  auto old = platform.readFile(path + ".1", kLogLimit);
  if (!old && !missing(old.error())) return reportFailure(output, kWorkerLogUnreadable, old.error().description);

  if (!hasArgument(context.arguments, "--follow")) {
    auto current = platform.readFile(path, kLogLimit);
    if (!current && !missing(current.error())) {
      return reportFailure(output, kWorkerLogUnreadable, current.error().description);
    }
    if (!current && !old) {
      return reportFailure(output, kWorkerLogNotFound, "No worker has written a log here yet.\nPath: " + path);
    }
    return writeResult(output, (old ? *old : "") + (current ? *current : ""));
  }

  if (old && !output.writeOut(*old)) return 1;
  // Without a watch (the container may not exist yet) the log is looked at
  // on a timer alone.
  auto watch = platform.watchForChanges({*container});
  auto pause = platform.makeSemaphore();
  LogFollower follower(platform, output, path);
  while (follower.printNews()) {
    const MonotonicInstant next = platform.monotonicNow() + kFollowInterval;
    if (watch) {
      (void)(*watch)->waitForChanges(next);
    } else {
      pause->waitUntil(next);
    }
  }
  return 1;
}

}  // namespace bramble
