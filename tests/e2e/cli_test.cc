// The real binary's streams and exit statuses. What each command line says is
// checked in this process (tests/cli); these prove that the process carries
// it out: the text on the right stream, the exit status as the process's own.
#include <gtest/gtest.h>

#include "cli/help_text.h"
#include "e2e/e2e_fixture.h"

namespace bramble {
namespace {

using testing::RunResult;
using testing::ToolTest;

struct Case {
  const char* name;
  std::vector<std::string> arguments;
  std::string out;
  std::string err;
  int status;
};

class CommandLineTest : public ToolTest, public ::testing::WithParamInterface<Case> {};

TEST_P(CommandLineTest, WritesExactlyTheExpectedBytes) {
  const Case& c = GetParam();
  const RunResult result = tool(c.arguments);
  EXPECT_EQ(result.out, c.out);
  EXPECT_EQ(result.err, c.err);
  EXPECT_EQ(result.status, c.status);
}

INSTANTIATE_TEST_SUITE_P(
    ExitStatuses, CommandLineTest,
    ::testing::Values(Case{"Help", {"--help"}, helpText() + "\n", "", 0},
                      Case{"Version", {"--version"}, "BrambleCLI " BRAMBLE_VERSION "\n", "", 0},
                      Case{"NothingButTheProgram",
                           {},
                           "",
                           "Error: INVALID_ARGS\n"
                           "Usage: BrambleCLI --enqueue-transcription ... | BrambleCLI --task-status <task-id>\n"
                           "Run BrambleCLI --help for details.\n",
                           2},
                      Case{"StatusNotFound",
                           {"--task-status", "0F8FAD5B-D9CB-469F-A165-70867728950E"},
                           "",
                           "Error: TASK_NOT_FOUND\nNo task exists for the provided task id.\n",
                           1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ToolTest, OutputThatCannotBeWrittenIsAFailure) {
  // A caller that never receives the text must not be told all went well.
  const RunResult result =
      testing::run({"/bin/sh", "-c", std::string("exec '") + BRAMBLE_CLI_BINARY + "' --help > /dev/full"}, options());
  EXPECT_EQ(result.status, 1);
}

// Every command is a fresh process, and each shared library it loads costs
// every run: the tool needs none but the C library (the maths library came
// back once, through a rounding in code the tool shares with the worker).
TEST(StartUpCost, TheToolLoadsNoSharedLibraryButTheCLibrary) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitized build links the sanitizers' libraries";
#endif
  const RunResult elf = testing::run({"/usr/bin/readelf", "--dynamic", BRAMBLE_CLI_BINARY});
  ASSERT_EQ(elf.status, 0) << elf.err;
  std::vector<std::string> needed;
  for (std::size_t at = elf.out.find("Shared library: ["); at != std::string::npos;
       at = elf.out.find("Shared library: [", at + 1)) {
    const std::size_t start = at + 17;
    const std::string library = elf.out.substr(start, elf.out.find(']', start) - start);
    if (!library.starts_with("ld-linux")) needed.push_back(library);  // the loader itself
  }
  EXPECT_EQ(needed, std::vector<std::string>{"libc.so.6"}) << elf.out;
}

}  // namespace
}  // namespace bramble
