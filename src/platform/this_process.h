#pragma once

#include <optional>
#include <string>

namespace bramble {

/// What this process knows of itself and the one way it ends: its
/// environment, working directory, program, identifiers, machine, whether
/// its standard error is a terminal.
class ThisProcess {
 public:
  virtual ~ThisProcess() = default;

  /// The value of environment variable `name`, or none when it is not set.
  virtual std::optional<std::string> environmentValue(const std::string& name) = 0;

  /// The current working directory, or none when it cannot be told.
  virtual std::optional<std::string> currentDirectory() = 0;

  /// The running executable's path with symbolic links resolved, or none.
  virtual std::optional<std::string> executablePath() = 0;

  /// This process's identifier.
  virtual int processId() = 0;

  /// An identifier of the calling thread, unique among the threads of the
  /// process while it runs (for logs).
  virtual int threadId() = 0;

  /// The name of this machine, or "localhost" when it has none.
  virtual std::string hostName() = 0;

  /// True when the process's standard error is a terminal.
  virtual bool standardErrorIsTerminal() = 0;

  /// Ends the process at once with `status`: no destructor or exit handler
  /// runs and nothing more is flushed. Locks that the process holds go with
  /// it, released by the system in no promised order.
  [[noreturn]] virtual void exitProcess(int status) = 0;
};

}  // namespace bramble
