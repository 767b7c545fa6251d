#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bramble::testing {

/// What a finished child process left behind.
struct RunResult {
  std::string out;
  std::string err;
  /// The exit status, or -1 when the child was ended by a signal.
  int status = -1;
};

/// How to start a child: its environment is this process's with `set`
/// applied and `unset` removed.
struct RunOptions {
  std::map<std::string, std::string> set;
  std::vector<std::string> unset;
  std::string workingDirectory;  // empty: inherit
};

/// A child process whose standard output and error are captured through
/// pipes. The destructor kills and reaps a child still running.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, const RunOptions& options);
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  /// True while the child has not exited.
  bool running();
  /// Reads both pipes to their end and reaps the child.
  RunResult wait();
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  std::optional<int> exitStatus_;
};

/// Runs to the end and returns what came out.
RunResult run(const std::vector<std::string>& argv, const RunOptions& options = {});

/// A fresh directory under $TMPDIR (or /tmp), removed with its contents.
class TemporaryDirectory {
 public:
  TemporaryDirectory();
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
  ~TemporaryDirectory();
  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

/// A child process that holds an exclusive lock (flock) on the file `path`,
/// made if missing, as a running worker holds its lock, until it is killed.
/// With `becomeUser`, it then takes that user and group id (root only), as
/// another user's process holding the lock. The constructor returns once
/// the child holds the lock; `holding()` is false when it could not. The
/// destructor kills and reaps the child.
class LockHoldingChild {
 public:
  explicit LockHoldingChild(const std::string& path, std::optional<int> becomeUser = std::nullopt);
  LockHoldingChild(const LockHoldingChild&) = delete;
  LockHoldingChild& operator=(const LockHoldingChild&) = delete;
  ~LockHoldingChild() { kill(); }

  bool holding() const { return holding_; }
  int pid() const { return pid_; }
  /// Kills the child (SIGKILL) and reaps it; nothing when it is gone.
  void kill();

 private:
  int pid_ = -1;
  bool holding_ = false;
};

/// Writes `bytes` to `path`, making parent directories.
void writeFile(const std::string& path, const std::string& bytes);
std::string readFile(const std::string& path);

}  // namespace bramble::testing
