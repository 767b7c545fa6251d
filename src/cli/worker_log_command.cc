#include "cli/worker_log_command.h"

#include <cerrno>
#include <chrono>

#include "base/file_path.h"
#include "cli/command_operands.h"
#include "cli/error_codes.h"
#include "store/container.h"

namespace bramble {
namespace {

constexpr std::string_view kUsage = "Usage: BrambleCLI --worker-log [--follow]";
/// The worker moves its log aside past 1 MiB; a larger file is not its log.
constexpr std::size_t kLogLimit = 64 << 20;
/// What a followed log is read in: memory stays this small whatever the
/// log's size.
constexpr std::size_t kFollowPiece = 1 << 20;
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
    if ((*entry)->size < offset_) offset_ = 0;  // cut short: printed again from its start
    if ((*entry)->size == offset_) return true;
    return printFrom(path_);
  }

 private:
  /// Prints `file` from the offset reached to its end, a piece at a time:
  /// whatever its size, only one piece is held, and nothing printed before
  /// is read again.
  bool printFrom(const std::string& file) {
    while (true) {
      auto piece = platform_.readFilePart(file, offset_, kFollowPiece);
      if (!piece) return true;  // gone meanwhile: the next look finds its successor
      if (piece->empty()) return true;
      if (!output_.writeOut(*piece)) return false;
      offset_ += piece->size();
      if (piece->size() < kFollowPiece) return true;
    }
  }

  PlatformServices& platform_;
  CommandOutput& output_;
  const std::string path_;
  const std::string movedAside_;
  std::optional<std::uint64_t> inode_;
  std::uint64_t offset_ = 0;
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

  if (!hasArgument(context.arguments, "--follow")) {
    // The part moved aside at the last rotation comes first.
    auto old = platform.readFile(path + ".1", kLogLimit);
    if (!old && !missing(old.error())) return reportFailure(output, kWorkerLogUnreadable, old.error().description);
    auto current = platform.readFile(path, kLogLimit);
    if (!current && !missing(current.error())) {
      return reportFailure(output, kWorkerLogUnreadable, current.error().description);
    }
    if (!current && !old) {
      return reportFailure(output, kWorkerLogNotFound, "No worker has written a log here yet.\nPath: " + path);
    }
    return writeResult(output, (old ? *old : "") + (current ? *current : ""));
  }

  // The part moved aside at the last rotation comes first, read as the log
  // is: a piece at a time.
  if (!LogFollower(platform, output, path + ".1").printNews()) return 1;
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
