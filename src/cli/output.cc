#include "cli/output.h"

#include <cstdio>
#include <new>
#include <string>

#include "cli/error_codes.h"

namespace bramble {

bool StandardStreams::writeOut(std::string_view text) {
  if (!text.empty()) std::fwrite(text.data(), 1, text.size(), stdout);
  return std::fflush(stdout) == 0 && !std::ferror(stdout);
}

void StandardStreams::writeErr(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stderr); }

int reportFailure(CommandOutput& output, std::string_view code, std::optional<std::string_view> message) {
  const auto writeLine = [&output](std::string_view text) {
    try {
      std::string line(text);
      line += '\n';
      output.writeErr(line);
    } catch (const std::bad_alloc&) {
      output.writeErr(text);
      output.writeErr("\n");
    }
  };
  // The first line goes out in one call from a buffer on the stack, so that
  // it is whole even beside other writers and when nothing can be allocated.
  char first[128];
  const int length = std::snprintf(first, sizeof first, "Error: %.*s\n", static_cast<int>(code.size()), code.data());
  if (length > 0 && static_cast<std::size_t>(length) < sizeof first) {
    output.writeErr(std::string_view(first, static_cast<std::size_t>(length)));
  } else {
    output.writeErr("Error: ");
    writeLine(code);
  }
  if (message && !message->empty()) writeLine(*message);
  return code == kInvalidArgs ? 2 : 1;
}

int printResult(CommandOutput& output, std::string_view text) {
  std::string line(text);
  line += '\n';
  return writeResult(output, line);
}

int writeResult(CommandOutput& output, std::string_view text) { return output.writeOut(text) ? 0 : 1; }

}  // namespace bramble
