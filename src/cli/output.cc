#include "cli/output.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace bramble {

void failAndExit(std::string_view code, std::optional<std::string_view> message) {
  std::string line = "Error: ";
  line += code;
  line += '\n';
  std::fputs(line.c_str(), stderr);
  if (message && !message->empty()) {
    std::string text(*message);
    text += '\n';
    std::fputs(text.c_str(), stderr);
  }
  std::exit(code == kInvalidArgs ? 2 : 1);
}

void printAndExit(std::string_view text) {
  std::string line(text);
  line += '\n';
  writeAndExit(line);
}

void writeAndExit(std::string_view text) {
  if (!text.empty()) std::fwrite(text.data(), 1, text.size(), stdout);
  // A failed write to standard output (a closed pipe, a full disk) must not
  // look like success to the caller.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) std::_Exit(1);
  std::exit(0);
}

bool printLine(std::string_view text) {
  std::string line(text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  return std::fflush(stdout) == 0 && !std::ferror(stdout);
}

void writeToStandardError(std::string_view text) {
  const std::string copy(text);
  std::fputs(copy.c_str(), stderr);
}

}  // namespace bramble
