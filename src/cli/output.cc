#include "cli/output.h"

#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

namespace bramble {

void failAndExit(std::string_view code, std::optional<std::string_view> message) {
  const auto writeLine = [](std::string_view text) {
    try {
      std::string line(text);
      line += '\n';
      std::fwrite(line.data(), 1, line.size(), stderr);
    } catch (const std::bad_alloc&) {
      std::fwrite(text.data(), 1, text.size(), stderr);
      std::fputc('\n', stderr);
    }
  };
  // The first line goes out in one call from a buffer on the stack, so that
  // it is whole even beside other writers and when nothing can be allocated.
  char first[128];
  const int length = std::snprintf(first, sizeof first, "Error: %.*s\n", static_cast<int>(code.size()), code.data());
  if (length > 0 && static_cast<std::size_t>(length) < sizeof first) {
    std::fwrite(first, 1, static_cast<std::size_t>(length), stderr);
  } else {
    std::fputs("Error: ", stderr);
    writeLine(code);
  }
  if (message && !message->empty()) writeLine(*message);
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
