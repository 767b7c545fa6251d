// Feeds arbitrary argument lists to the argument scanning: the input is split
// at NUL bytes into elements, as the kernel hands them over. Besides crashes
// and sanitizer reports it stops when a scanned value breaks what the
// commands rely on: values are trimmed and never blank, a value taken by
// optionValue is the first one optionValues finds, a task id that parses
// prints back to the same id, and lower-casing keeps valid UTF-8 valid.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "base/uuid.h"
#include "cli/arguments.h"
#include "cli/unicode_text.h"

namespace {

using namespace bramble;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "arguments_fuzzer: %s\n", what);
  std::abort();
}

bool isValidUtf8(std::string_view text) {
  while (!text.empty()) {
    const std::optional<utf8::Decoded> decoded = utf8::decodeFirst(text);
    if (!decoded) return false;
    text.remove_prefix(decoded->length);
  }
  return true;
}

void checkValue(const std::string& value) {
  if (value.empty()) fail("a blank value was taken");
  if (unicode::trimWhitespaceAndNewlines(value) != value) fail("a value was not trimmed");
  const std::string lowered = unicode::toLower(value);
  if (isValidUtf8(value) && !isValidUtf8(lowered)) fail("lower-casing broke valid UTF-8");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Arguments arguments;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (true) {
    const std::size_t end = rest.find('\0');
    arguments.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }

  static constexpr std::string_view kNames[] = {"--audio",      "--language",    "--format",
                                                "--app-bundle", "--task-status", "--summary"};
  for (std::string_view name : kNames) {
    const std::optional<std::string> first = optionValue(name, arguments);
    const std::vector<std::string> all = optionValues(name, arguments);
    if (first) {
      checkValue(*first);
      if (all.empty() || all.front() != *first) fail("optionValue and optionValues disagree on the first value");
    }
    for (const std::string& value : all) checkValue(value);
    if (!hasArgument(arguments, name) && (first || !all.empty())) fail("a value was found for a missing name");
    if (all.size() > arguments.size() / 2) fail("more values than name and value pairs");
  }

  if (const std::optional<std::string> value = optionValue("--task-status", arguments)) {
    if (const std::optional<Uuid> id = Uuid::parse(*value)) {
      const std::optional<Uuid> again = Uuid::parse(id->toString());
      if (!again || *again != *id) fail("a task id does not print back to itself");
    }
  }
  return 0;
}
