// The command line as a caller sees it, run in this process on the fake
// platform: which command runs, and the exact bytes and exit status of its
// argument checks and simple outcomes.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "cli/dispatch.h"
#include "cli/error_codes.h"
#include "cli/help_text.h"
#include "cli/tool_run.h"

namespace bramble {
namespace {

using testing::FakePlatformServices;
using testing::RecordingOutput;
using testing::ToolRun;

/// The help text's original fifteen lines, which scripts read by machine:
/// byte for byte, here and nowhere else.
const std::string kFixedHelp =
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
    "  If Bramble.app is elsewhere, pass --app-bundle or set BRAMBLE_APP_PATH.\n";

/// The commands added after the original two, each named once in the help
/// text's section that follows the fixed lines.
const std::vector<std::string> kLaterCommands = {"--list-tasks",  "--wait-task",   "--cancel-task",
                                                 "--remove-task", "--retry-task",  "--export-task",
                                                 "--worker-log",  "--list-models", "--version"};

/// What the help commands print: the text and the line feed after it.
const std::string kHelp = helpText() + "\n";

// Cuts off the fixed lines, counts the commands named in the rest and compares the counts with one
// for each later command. A command that is missing, named twice or not in the list makes the maps
// differ.
TEST(HelpText, KeepsTheFixedLinesAndThenNamesEachLaterCommandOnce) {
  const std::string help = helpText();
  // Must stop the test on failure, since the substr below would cut at the wrong place, or throw
  // if the help were shorter than the fixed lines.
  ASSERT_TRUE(help.starts_with(kFixedHelp)) << help;
  const std::string more = help.substr(kFixedHelp.size());
  // Set apart from the fixed lines by an empty line; every line after the
  // heading is indented, and each later command opens one line of its own.
  ASSERT_TRUE(more.starts_with("\nMORE COMMANDS:\n")) << more;
  EXPECT_TRUE(more.ends_with("\n"));
  std::map<std::string, int> named;
  std::istringstream lines(more.substr(std::string("\nMORE COMMANDS:\n").size()));
  for (std::string line; std::getline(lines, line);) {
    ASSERT_TRUE(line.starts_with("  ")) << line;
    // For "  --wait-task <task-id>" the next blank is at 13, and 13 - 2 gives the 11 characters of
    // the command. With no further blank, find gives npos and substr stops at the end of the line.
    // Lines indented more deeply have a blank in the third place and are not counted.
    if (line.starts_with("  --")) ++named[line.substr(2, line.find(' ', 2) - 2)];
  }
  std::map<std::string, int> once;
  for (const std::string& command : kLaterCommands) once[command] = 1;
  EXPECT_EQ(named, once);
}

// Expected when no command word is found: no arguments, an unknown word, or a known one in another
// case or with "=1" attached.
const std::string kGeneralUsage =
    "Error: INVALID_ARGS\n"
    "Usage: BrambleCLI --enqueue-transcription ... | BrambleCLI --task-status <task-id>\n"
    "Run BrambleCLI --help for details.\n";
// Shared by each enqueue case in the table: a missing or blank language, no audio, and audio given
// twice.
const std::string kEnqueueUsage =
    "Error: INVALID_ARGS\n"
    "Usage: BrambleCLI --enqueue-transcription --audio <path> --language <code> [--format txt|md|docx] "
    "[--summary] [--app-bundle <Bramble.app>]\n";
// Braces, missing hyphens or a lost digit end here, before any task is looked up. White space
// around an id is trimmed first, so a tab and a line feed do no harm, while a lone U+00A0 counts
// as blank. The first --task-status decides, even when a valid id follows a later one.
const std::string kStatusUsage = "Error: INVALID_ARGS\nUsage: BrambleCLI --task-status <task-id>\n";
// Goes with exit status 1, while the usage errors go with 2, so a script can tell a missing task
// from a wrong call.
const std::string kNotFound = "Error: TASK_NOT_FOUND\nNo task exists for the provided task id.\n";
// Well formed but not stored anywhere, because each case starts with a new fake platform. It
// passes the argument check and so reaches the lookup.
const std::string kValidId = "0F8FAD5B-D9CB-469F-A165-70867728950E";
const std::string kListUsageLine = "Usage: BrambleCLI --list-tasks [--status <state>[,<state>...]] [--table]\n";
// Must stay below kListUsageLine: these strings are built in the order they are defined, and one
// used earlier would not be constructed yet. The line has a name of its own because the unknown
// state message puts kStates in front of it.
const std::string kListUsage = "Error: INVALID_ARGS\n" + kListUsageLine;
// Follows the quoted state that was refused, which is "done" for "queued,done". A trailing comma
// leaves an empty state behind it, and that is refused as well. Case does not matter, so "QUEUED"
// is accepted.
const std::string kStates = "the states are queued, running, summarizing, succeeded, failed and cancelled.\n";
// Expected for a missing or malformed id and for a timeout that is negative, blank, absent or
// followed by a unit, as in "10s". Fractions and surrounding blanks are allowed: " 1.5 " gets as
// far as the lookup.
const std::string kWaitUsage =
    "Error: INVALID_ARGS\nUsage: BrambleCLI --wait-task <task-id>... [--timeout <seconds>]\n";
const std::string kCancelUsage = "Error: INVALID_ARGS\nUsage: BrambleCLI --cancel-task <task-id>...\n";
const std::string kRemoveUsage = "Error: INVALID_ARGS\nUsage: BrambleCLI --remove-task <task-id>...\n";
// BRAMBLE_VERSION must expand to a string literal, because the compiler joins the three pieces.
// The expected text then follows the version without an edit here.
const std::string kVersion = "BrambleCLI " BRAMBLE_VERSION "\n";

// One run of the tool: the words given, the exact bytes on both streams and the exit status. The
// name becomes part of the test name, so it must be unique in the table.
struct Case {
  const char* name;
  std::vector<std::string> arguments;
  std::string out;
  std::string err;
  int status;
};

// Prints the name alone; otherwise a failure would also dump the members, including the long help
// text.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class CommandLineTest : public ::testing::TestWithParam<Case> {};

TEST_P(CommandLineTest, WritesExactlyTheExpectedBytes) {
  const Case& c = GetParam();
  FakePlatformServices platform;
  const ToolRun run = testing::runTool(platform, c.arguments);
  EXPECT_EQ(run.out, c.out);
  EXPECT_EQ(run.err, c.err);
  EXPECT_EQ(run.status, c.status);
  // However the command ended, the lock must be free again, or the next run that needs it could be
  // held up.
  EXPECT_FALSE(platform.lockHeld());
  // No case in the table gets as far as creating a task, so there is no work for which the app
  // would have to be started.
  EXPECT_TRUE(platform.launches.empty());
}

// Commands are searched in a fixed order, wherever they stand on the line: help, enqueue, status,
// version, list, wait, cancel, remove. The "WinsOver" cases put the loser first to prove it.
// "--remove-task <id> --cancel-task" runs the cancel command, which finds no id after its own word
// and prints its usage. Help wins even where -h stands as the value of --language. A change to
// this order alters what existing command lines do.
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
        Case{"Version", {"--version"}, kVersion, "", 0},
        Case{"HelpWinsOverVersion", {"--version", "--help"}, kHelp, "", 0},
        Case{"StatusWinsOverTheLaterCommands", {"--list-tasks", "--version", "--task-status"}, "", kStatusUsage, 2},
        Case{"VersionWinsOverList", {"--list-tasks", "--status", "nope", "--version"}, kVersion, "", 0},
        Case{"ListWinsOverWait", {"--wait-task", "--list-tasks"}, "", "", 0},
        Case{"WaitWinsOverCancel", {"--cancel-task", kValidId, "--wait-task"}, "", kWaitUsage, 2},
        Case{"CancelWinsOverRemove", {"--remove-task", kValidId, "--cancel-task"}, "", kCancelUsage, 2},
        Case{"ListUnknownState",
             {"--list-tasks", "--status", "queued,done"},
             "",
             "Error: INVALID_ARGS\nUnknown state \"done\"; " + kStates + kListUsageLine,
             2},
        Case{"ListEmptyState",
             {"--list-tasks", "--status", "queued,"},
             "",
             "Error: INVALID_ARGS\nUnknown state \"\"; " + kStates + kListUsageLine,
             2},
        Case{"ListStatusWithoutValue", {"--list-tasks", "--status"}, "", kListUsage, 2},
        Case{"ListStateInUpperCase", {"--list-tasks", "--status", "QUEUED"}, "", "", 0},
        Case{"WaitWithoutId", {"--wait-task"}, "", kWaitUsage, 2},
        Case{"WaitBadId", {"--wait-task", "nope"}, "", kWaitUsage, 2},
        Case{"WaitNegativeTimeout", {"--wait-task", kValidId, "--timeout", "-1"}, "", kWaitUsage, 2},
        Case{"WaitTimeoutNotANumber", {"--wait-task", kValidId, "--timeout", "10s"}, "", kWaitUsage, 2},
        Case{"WaitTimeoutBlank", {"--wait-task", kValidId, "--timeout", " "}, "", kWaitUsage, 2},
        Case{"WaitTimeoutLast", {"--wait-task", kValidId, "--timeout"}, "", kWaitUsage, 2},
        Case{"WaitNotFound", {"--wait-task", kValidId, "--timeout", " 1.5 "}, "", kNotFound, 1},
        Case{"CancelBadId", {"--cancel-task", kValidId + "0"}, "", kCancelUsage, 2},
        Case{"CancelNotFound", {"--cancel-task", kValidId}, "", kNotFound, 1},
        Case{"RemoveWithoutId", {"--remove-task"}, "", kRemoveUsage, 2},
        Case{"RemoveNotFound", {"--remove-task", kValidId}, "", kNotFound, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// The code gets a line of its own and the message follows with a line feed added. An absent
// message and an empty one both leave out the second line. INVALID_ARGS gives 2, the other codes
// here 1.
TEST(ReportFailureTest, WritesEachLineInOneCallAndGivesTheExitStatus) {
  struct Row {
    std::string_view code;
    std::optional<std::string_view> message;
    std::vector<std::string> writes;
    int status;
  };
  // Defined before the rows because their code is a view into it and does not own the text. With
  // "Error: " and the line feed the line comes to 208 characters.
  const std::string longCode(200, 'X');
  const Row rows[] = {
      {kInvalidArgs, "Usage: one\ntwo", {"err: Error: INVALID_ARGS\n", "err: Usage: one\ntwo\n"}, 2},
      {kTaskNotFound, "", {"err: Error: TASK_NOT_FOUND\n"}, 1},
      {kTaskReadFailed, std::nullopt, {"err: Error: TASK_READ_FAILED\n"}, 1},
      {kWaitTimedOut, "m", {"err: Error: WAIT_TIMED_OUT\n", "err: m\n"}, 1},
      // Longer than the first line's own buffer: still whole, in pieces.
      {longCode, std::nullopt, {"err: Error: ", "err: " + longCode + "\n"}, 1},
  };
  for (const Row& row : rows) {
    RecordingOutput output;
    EXPECT_EQ(reportFailure(output, row.code, row.message), row.status) << row.code;
    // Compares the separate calls, not just the joined text. A line sent in one call is less
    // likely to be broken up by another process writing to the same stream.
    EXPECT_EQ(output.writes, row.writes) << row.code;
    EXPECT_EQ(output.out, "");
  }
}

TEST(StandardOutputTest, AResultThatCannotBeWrittenFailsTheRun) {
  // A caller that never receives the text must not be told all went well;
  // a run with nothing to print has nothing that could fail.
  struct Row {
    std::vector<std::string> arguments;
    int status;
  };
  // --help and --version give 0 when their text can be written, so the 1 here comes from the
  // failed write. The new platform holds no tasks, so --list-tasks prints nothing and still
  // succeeds.
  const Row rows[] = {
      {{"--help"}, 1},
      {{"--version"}, 1},
      {{"--list-tasks"}, 0},
  };
  for (const Row& row : rows) {
    FakePlatformServices platform;
    RecordingOutput output;
    output.standardOutputFails = true;
    EXPECT_EQ(testing::runTool(platform, row.arguments, output).status, row.status) << row.arguments[0];
  }
}

// The raw argc and argv are handed over, so the code can be chosen without first copying the words
// into strings when memory has run out.
TEST(AllocationFailureTest, ReportsTheCodeOfTheCommandAskedFor) {
  struct Row {
    std::vector<const char*> argv;
    std::string err;
    int status;
  };
  // Enqueue decides over status as in a normal run, which gives TASK_CREATE_FAILED. With no
  // command, or with help, there is no task to speak of and the code is INVALID_ARGS with status
  // 2. The last row has a null pointer inside the counted range, which must not be read as text.
  const Row rows[] = {
      {{"BrambleCLI"}, "Error: INVALID_ARGS\nOut of memory.\n", 2},
      {{"BrambleCLI", "--task-status", "x", "--enqueue-transcription"},
       "Error: TASK_CREATE_FAILED\nOut of memory.\n",
       1},
      {{"BrambleCLI", "--list-tasks", "--task-status"}, "Error: TASK_READ_FAILED\nOut of memory.\n", 1},
      {{"BrambleCLI", "--enqueue-transcription", "--help"}, "Error: INVALID_ARGS\nOut of memory.\n", 2},
      {{"BrambleCLI", "--cancel-task", nullptr}, "Error: INVALID_ARGS\nOut of memory.\n", 2},
  };
  for (const Row& row : rows) {
    RecordingOutput output;
    // The vectors have no closing null pointer of their own, so the count is the only thing that
    // marks the end of the words.
    EXPECT_EQ(reportAllocationFailure(static_cast<int>(row.argv.size()), row.argv.data(), output), row.status)
        << row.err;
    EXPECT_EQ(output.err, row.err);
  }
}

}  // namespace
}  // namespace bramble
