#pragma once

#include <optional>
#include <string_view>

namespace bramble {

/// Where a command's text goes. `main` connects it to the process's standard
/// output and standard error; tests record what was written, and in which
/// order. Each call is one write, so a line handed over whole stays whole
/// beside other writers.
class CommandOutput {
 public:
  virtual ~CommandOutput() = default;
  /// Writes `text` to standard output and flushes it. False when it could
  /// not all be written (a closed pipe, a full disk).
  [[nodiscard]] virtual bool writeOut(std::string_view text) = 0;
  /// Writes `text` to standard error as it is. Allocates nothing, so that it
  /// can report that memory ran out.
  virtual void writeErr(std::string_view text) = 0;
};

/// The process's standard output and standard error.
class StandardStreams final : public CommandOutput {
 public:
  bool writeOut(std::string_view text) override;
  void writeErr(std::string_view text) override;
};

/// Writes "Error: <code>" and then the message (when not empty) to standard
/// error, each line in one call, and gives the exit status: 2 for
/// INVALID_ARGS, else 1. Works when memory has run out (the message line
/// is then written in pieces).
int reportFailure(CommandOutput& output, std::string_view code, std::optional<std::string_view> message);

/// Writes `text` and one line feed to standard output: exit status 0, or 1
/// when the text could not be written.
int printResult(CommandOutput& output, std::string_view text);

/// Writes `text` exactly (nothing at all when empty) to standard output:
/// exit status 0, or 1 when it could not be written. A caller that never
/// receives the text must not be told that all went well.
int writeResult(CommandOutput& output, std::string_view text);

}  // namespace bramble
