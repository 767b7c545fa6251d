#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/instant.h"

namespace bramble {

/// A process that runs a program inside an application bundle, with the
/// facts a caller needs to judge whether it is the instance it looks for.
struct RunningApplication {
  int processId = 0;
  /// True once the process has ended, or has begun to (a zombie, or a
  /// process on its way out after a kill, counts as ended).
  bool terminated = false;
  /// The bundle that encloses the program, and the program itself with
  /// symbolic links resolved.
  std::string bundlePath;
  std::string executablePath;
  /// True when the process runs as the same user as this one.
  bool sameUser = false;
  /// Whether its environment could be read and held anything. Just after it
  /// starts a program, the system shows an empty environment for a moment.
  bool environmentKnown = false;
  /// Its HOME, or none when its environment has no HOME.
  std::optional<std::string> home;
};

/// A process that holds a lock on a file.
struct LockHolder {
  int processId = 0;
  /// Still at work: neither ended nor on its way out. A process that has
  /// begun to exit (killed, say) lets go of its locks a moment later.
  bool running = false;
  /// True when it runs as the user this process acts as.
  bool sameUser = false;
};

/// What the system tells of one process.
struct ProcessFacts {
  /// Its program, with symbolic links resolved. A program file removed or
  /// replaced since the process started it keeps the path it had.
  std::string executablePath;
  /// True once the process has ended or has begun to (a zombie, or a process
  /// on its way out after a kill, counts as ended).
  bool ended = false;
};

/// How a program that `runProgram` ran ended, and what it wrote.
struct ProgramOutcome {
  /// The status it exited with; none when a signal ended it.
  std::optional<int> exitStatus;
  /// The signal that ended it (SIGKILL when it was stopped at the deadline);
  /// 0 when it exited.
  int signal = 0;
  /// True when it still ran at the deadline and was killed then.
  bool timedOut = false;
  std::string standardOutput;
  std::string standardError;
  /// True when it wrote more than the limit to a stream: that stream holds
  /// the start, and the rest was not read.
  bool outputCut = false;
};

/// Called once, on a thread of the platform, when a launch has been carried
/// out: with the launch error, or none when the application started.
using LaunchCompletion = std::function<void(std::optional<Error>)>;

/// Processes other than this one: what the system tells of them, which of
/// them run a program of an application bundle or hold a lock, and starting
/// new ones.
class OtherProcesses {
 public:
  virtual ~OtherProcesses() = default;

  /// The facts of process `processId`, or none when there is no such process
  /// or it belongs to another user (its program cannot be seen from here).
  virtual std::optional<ProcessFacts> processFacts(int processId) = 0;

  /// The processes that run a program inside an application bundle (a
  /// directory whose name ends in ".app", in any case), whichever bundle,
  /// program and user. Which application a bundle holds is for the caller to
  /// read from it.
  virtual std::vector<RunningApplication> runningApplications() = 0;

  /// The processes that hold a lock on the file at `path`, as far as the
  /// system shows them: one in another process namespace, or holding it
  /// over a network file system, may not be shown. None for a missing file
  /// or one that nobody locks.
  virtual std::vector<LockHolder> fileLockHolders(const std::string& path) = 0;

  /// Starts the application of the bundle at `bundlePath` with `arguments`,
  /// detached from the caller, in the background. Returns at once; the
  /// outcome arrives through `completion` on another thread.
  virtual void openApplication(const std::string& bundlePath, const std::vector<std::string>& arguments,
                               LaunchCompletion completion) = 0;

  /// Runs the program at `program` with `arguments`, handed to it as they are
  /// (no shell, no search of PATH), and collects what it writes to standard
  /// output and standard error. Its standard input is the null device, it
  /// inherits no other descriptor, and it gets this environment and working
  /// directory. It runs in a process group of its own, which is ended
  /// (SIGKILL) when the program has ended and at the deadline, so that
  /// nothing it started outlives the run (a process that left the group, by
  /// starting a session of its own, is not followed). Blocks until the program
  /// has ended, or until the monotonic clock reaches `deadline`: then it is
  /// killed with its group and reaped, with what it wrote so far. Of a stream
  /// that carries more than `outputLimit` bytes the first `outputLimit` are
  /// kept and the rest is not read: the pipe is closed, so that a program
  /// still writing to it gets SIGPIPE (`outputCut`). The error of a program
  /// that cannot be started (missing, not executable) names it.
  [[nodiscard]] virtual Result<ProgramOutcome> runProgram(const std::string& program,
                                                          const std::vector<std::string>& arguments,
                                                          MonotonicInstant deadline, std::size_t outputLimit) = 0;
};

}  // namespace bramble
