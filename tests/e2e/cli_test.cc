#include <gtest/gtest.h>

#include "e2e/e2e_fixture.h"

namespace bramble {
namespace {

using testing::RunResult;
using testing::ToolTest;

const std::string kHelp =
    "BrambleCLI \xE2\x80\x94 async transcription gateway\n"
    "\n"
    "HOW TO RUN:\n"
    "  \"/Applications/Bramble.app/Contents/Helpers/BrambleCLI\" --enqueue-transcription --audio <path> "
    "--language <code> [--format txt|md|docx] [--summary] [--app-bundle <Bramble.app>]\n"
    "  \"/Applications/Bramble.app/Contents/Helpers/BrambleCLI\" --task-status <task-id>\n"
    "\n"
    "IMPORTANT \xE2\x80\x94 Shared App Group container:\n"
    "  Audio inbox: ~/Library/Group Containers/group.com.bramble.shared/CLIInbox/\n"
    "  Outputs:     ~/Library/Group Containers/group.com.bramble.shared/CLITranscriptions/\n"
    "  Tasks:       ~/Library/Group Containers/group.com.bramble.shared/CLITasks/\n"
    "\n"
    "WORKER APP:\n"
    "  BrambleCLI launches \"/Applications/Bramble.app\" with the internal --worker argument only when Bramble is "
    "not already running.\n"
    "  If BrambleCLI is embedded inside Bramble.app, it auto-detects the enclosing app bundle.\n"
    "  If Bramble.app is elsewhere, pass --app-bundle or set BRAMBLE_APP_PATH.\n"
    "\n"
    "MORE COMMANDS:\n"
    "  --list-tasks [--status <state>[,<state>...]]  every task as a JSON line, oldest first\n"
    "  --wait-task <task-id> [--timeout <seconds>]   wait for the task to end, print its record\n"
    "  --cancel-task <task-id>                       cancel a queued or running task\n"
    "  --remove-task <task-id>                       remove an ended task and its outputs\n"
    "  --version                                     print the version\n"
    "\n";

const std::string kGeneralUsage =
    "Error: INVALID_ARGS\n"
    "Usage: BrambleCLI --enqueue-transcription ... | BrambleCLI --task-status <task-id>\n"
    "Run BrambleCLI --help for details.\n";
const std::string kEnqueueUsage =
    "Error: INVALID_ARGS\n"
    "Usage: BrambleCLI --enqueue-transcription --audio <path> --language <code> [--format txt|md|docx] "
    "[--summary] [--app-bundle <Bramble.app>]\n";
const std::string kStatusUsage = "Error: INVALID_ARGS\nUsage: BrambleCLI --task-status <task-id>\n";
const std::string kNotFound = "Error: TASK_NOT_FOUND\nNo task exists for the provided task id.\n";
const std::string kValidId = "0F8FAD5B-D9CB-469F-A165-70867728950E";
const std::string kListUsage = "Error: INVALID_ARGS\nUsage: BrambleCLI --list-tasks [--status <state>[,<state>...]]\n";
const std::string kWaitUsage = "Error: INVALID_ARGS\nUsage: BrambleCLI --wait-task <task-id> [--timeout <seconds>]\n";
const std::string kCancelUsage = "Error: INVALID_ARGS\nUsage: BrambleCLI --cancel-task <task-id>\n";
const std::string kRemoveUsage = "Error: INVALID_ARGS\nUsage: BrambleCLI --remove-task <task-id>\n";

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
    Dispatch, CommandLineTest,
    ::testing::Values(
        Case{"ShortHelp", {"-h"}, kHelp, "", 0}, Case{"LongHelp", {"--help"}, kHelp, "", 0},
        Case{"HelpWinsOverStatus", {"--task-status", "X", "--help"}, kHelp, "", 0},
        Case{"HelpAsLanguageValue", {"--enqueue-transcription", "--audio", "a.wav", "--language", "-h"}, kHelp, "", 0},
        Case{"NothingButTheProgram", {}, "", kGeneralUsage, 2},
        Case{"UnknownWord", {"--verbose"}, "", kGeneralUsage, 2},
        Case{"UpperCaseHelp", {"--HELP"}, "", kGeneralUsage, 2},
        Case{"HelpWithEquals", {"--help=1"}, "", kGeneralUsage, 2},
        Case{"EnqueueWinsOverStatus", {"--task-status", kValidId, "--enqueue-transcription"}, "", kEnqueueUsage, 2},
        Case{"EnqueueWithoutLanguage", {"--enqueue-transcription", "--audio", "/missing.wav"}, "", kEnqueueUsage, 2},
        Case{"EnqueueBlankLanguage",
             {"--enqueue-transcription", "--audio", "a", "--language", " "},
             "",
             kEnqueueUsage,
             2},
        Case{"EnqueueAudioTwice",
             {"--enqueue-transcription", "--audio", "a", "--audio", "a", "--language", "en"},
             "",
             kEnqueueUsage,
             2},
        Case{"EnqueueWithoutAudio", {"--enqueue-transcription", "--language", "en"}, "", kEnqueueUsage, 2},
        Case{"StatusLast", {"--task-status"}, "", kStatusUsage, 2},
        Case{"StatusBlank", {"--task-status", "\xC2\xA0"}, "", kStatusUsage, 2},
        Case{"StatusBraces", {"--task-status", "{" + kValidId + "}"}, "", kStatusUsage, 2},
        Case{"StatusNoHyphens", {"--task-status", "0F8FAD5BD9CB469FA16570867728950E"}, "", kStatusUsage, 2},
        Case{"StatusOneShort", {"--task-status", kValidId.substr(1)}, "", kStatusUsage, 2},
        Case{"StatusFirstOccurrenceOnly", {"--task-status", "nope", "--task-status", kValidId}, "", kStatusUsage, 2},
        Case{"StatusNotFound", {"--task-status", kValidId}, "", kNotFound, 1},
        Case{"StatusTrimmedNotFound", {"--task-status", "\t" + kValidId + "\n"}, "", kNotFound, 1},
        // The later commands: searched only after the original four words.
        Case{"Version", {"--version"}, "BrambleCLI " BRAMBLE_VERSION "\n", "", 0},
        Case{"HelpWinsOverVersion", {"--version", "--help"}, kHelp, "", 0},
        Case{"StatusWinsOverTheLaterCommands", {"--list-tasks", "--version", "--task-status"}, "", kStatusUsage, 2},
        Case{"VersionWinsOverList",
             {"--list-tasks", "--status", "nope", "--version"},
             "BrambleCLI " BRAMBLE_VERSION "\n",
             "",
             0},
        Case{"ListUnknownState", {"--list-tasks", "--status", "queued,done"}, "", kListUsage, 2},
        Case{"ListEmptyState", {"--list-tasks", "--status", "queued,"}, "", kListUsage, 2},
        Case{"ListStatusWithoutValue", {"--list-tasks", "--status"}, "", kListUsage, 2},
        Case{"ListStateInUpperCase", {"--list-tasks", "--status", "QUEUED"}, "", kListUsage, 2},
        Case{"WaitWithoutId", {"--wait-task"}, "", kWaitUsage, 2},
        Case{"WaitBadId", {"--wait-task", "nope"}, "", kWaitUsage, 2},
        Case{"WaitNegativeTimeout", {"--wait-task", kValidId, "--timeout", "-1"}, "", kWaitUsage, 2},
        Case{"WaitTimeoutNotANumber", {"--wait-task", kValidId, "--timeout", "10s"}, "", kWaitUsage, 2},
        Case{"WaitTimeoutBlank", {"--wait-task", kValidId, "--timeout", " "}, "", kWaitUsage, 2},
        Case{"WaitNotFound", {"--wait-task", kValidId, "--timeout", " 1.5 "}, "", kNotFound, 1},
        Case{"CancelBadId", {"--cancel-task", kValidId + "0"}, "", kCancelUsage, 2},
        Case{"CancelNotFound", {"--cancel-task", kValidId}, "", kNotFound, 1},
        Case{"RemoveWithoutId", {"--remove-task"}, "", kRemoveUsage, 2},
        Case{"RemoveNotFound", {"--remove-task", kValidId}, "", kNotFound, 1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace bramble

namespace bramble {
namespace {

TEST_F(ToolTest, OutputThatCannotBeWrittenIsAFailure) {
  // A caller that never receives the text must not be told all went well.
  const RunResult result =
      testing::run({"/bin/sh", "-c", std::string("exec '") + BRAMBLE_CLI_BINARY + "' --help > /dev/full"}, options());
  EXPECT_EQ(result.status, 1);
}

}  // namespace
}  // namespace bramble
