#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/dispatch.h"
#include "cli/output.h"
#include "support/fake_platform.h"

namespace bramble::testing {

/// Records what a command writes: each stream's text, and every write in
/// order as "out: <text>" or "err: <text>".
class RecordingOutput final : public CommandOutput {
 public:
  bool writeOut(std::string_view text) override {
    out += text;
    writes.push_back("out: " + std::string(text));
    // As with a real stream, nothing to write cannot fail.
    return !standardOutputFails || text.empty();
  }
  void writeErr(std::string_view text) override {
    err += text;
    writes.push_back("err: " + std::string(text));
  }

  std::string out;
  std::string err;
  std::vector<std::string> writes;
  /// Standard output cannot be written (a closed pipe, a full disk).
  bool standardOutputFails = false;
};

/// What a caller of the tool sees of one run.
struct ToolRun {
  int status = -1;
  std::string out;
  std::string err;
  std::vector<std::string> writes;
};

/// Runs the tool in this process on `platform` (which also answers the audio
/// check), with `arguments` after the program path.
inline ToolRun runTool(FakePlatformServices& platform, std::vector<std::string> arguments,
                       RecordingOutput output = {}) {
  arguments.insert(arguments.begin(), "BrambleCLI");
  const int status = runBrambleCLI(arguments, platform, platform, output);
  return {status, std::move(output.out), std::move(output.err), std::move(output.writes)};
}

}  // namespace bramble::testing
