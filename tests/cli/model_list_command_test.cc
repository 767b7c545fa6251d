// Listing the installed speech models on the fake platform: how each outcome
// of the worker program, and each way of not reaching it, is reported.
#include <gtest/gtest.h>

#include <functional>

#include "cli/tool_run.h"

namespace bramble {
namespace {

using testing::FakePlatformServices;
using testing::ToolRun;

// Runs the tool with --list-models once per table row, on a fresh FakePlatformServices for each,
// and compares standard output, standard error and exit status with the row. A row's setUp stages
// the worker program's answer in p.programs, or spoils a step that comes before the program is
// started. The tool runs through runTool, and platform.programRuns then shows whether the program
// was called and with what. Rows with runs set to false must end before that call; the others must
// show one call.
const std::string kBundle = "/Apps/Test.app";
const std::string kProgram = kBundle + "/Contents/MacOS/Bramble";
// Rows expect this text back byte for byte, so the tool hands on the worker's list without
// reformatting it. The closing languages line matters: the row that has only "languages:" passes
// as a list, while "hello" is refused although the program exited with status 0.
const std::string kList =
    "Whisper\tggml-base.en.bin\ten\tbase, English only, /m/ggml-base.en.bin\n"
    "PocketSphinx\ten-us\ten-US\tin /usr/share/pocketsphinx/model\n"
    "languages: en en-US\n";

// Builds the outcome of a program that ended by itself, with signal 0 and the time-out flag false.
// Rows for a program ended by a signal spell out ProgramOutcome instead, with std::nullopt where
// the exit status would be.
ProgramOutcome exited(int status, std::string out, std::string err = "") {
  return {status, 0, false, std::move(out), std::move(err)};
}

TEST(ModelListCommandTest, EachOutcomeOfTheWorkerProgramIsReported) {
  // The leading newline ends the message sentence this is appended to, and the trailing one lets
  // the program's own error text or the "It began:" excerpt follow directly.
  const std::string programLine = "\nProgram: " + kProgram + "\n";
  const struct {
    const char* what;
    std::vector<std::string> arguments;
    std::function<void(FakePlatformServices&)> setUp;
    std::string out;
    std::string err;
    // Exit status of the tool, not of the worker: a worker that exits with 2 gives 1 here, and 2
    // is expected only for wrong arguments.
    int status;
    // Whether a start of the program must have been recorded. It stays true for the program that
    // cannot be started, because the fake records the attempt too.
    bool runs = true;
  } rows[] = {
      {"a list, with the program's notes passed on",
       {"--app-bundle", kBundle},
       [](FakePlatformServices& p) {
         // Text on the worker's standard error does not make a run with status 0 a failure; it
         // must come out on the tool's standard error unchanged, beside the list.
         p.programs[kProgram] = exited(0, kList, "note: Whisper left out: this processor lacks AVX2\n");
       },
       kList,
       "note: Whisper left out: this processor lacks AVX2\n",
       0},
      {"nothing installed is still a list",
       {"--app-bundle", kBundle},
       [](FakePlatformServices& p) { p.programs[kProgram] = exited(0, "languages:\n"); },
       "languages:\n",
       "",
       0},
      {"the bundle from the environment, as an enqueue finds it",
       {},
       [](FakePlatformServices& p) {
         // This row passes no --app-bundle, so the variable is the only pointer to the bundle.
         p.environment["BRAMBLE_APP_PATH"] = kBundle;
         p.programs[kProgram] = exited(0, kList);
       },
       kList,
       "",
       0},
      {"a worker that does not know the command",
       {"--app-bundle", kBundle},
       [](FakePlatformServices& p) { p.programs[kProgram] = exited(2, "", "usage: Bramble --worker\n"); },
       "",
       "Error: MODEL_LIST_FAILED\nThe worker program failed with exit status 2." + programLine +
           "usage: Bramble --worker\n",
       1},
      {"a crash",
       {"--app-bundle", kBundle},
       [](FakePlatformServices& p) {
         // The worker dies halfway through a word. The partial "Whis" must neither be printed as a
         // list nor quoted in the error.
         p.programs[kProgram] = ProgramOutcome{std::nullopt, 11, false, "Whis", ""};
       },
       "",
       "Error: MODEL_LIST_FAILED\nThe worker program was ended by signal 11." + programLine,
       1},
      {"no answer in time",
       {"--app-bundle", kBundle},
       [](FakePlatformServices& p) {
         // Signal 9 and the time-out flag are set together, and the time-out has to win: the
         // expected message speaks of the 30 seconds and not of the signal.
         p.programs[kProgram] = ProgramOutcome{std::nullopt, 9, true, "", ""};
       },
       "",
       "Error: MODEL_LIST_FAILED\nThe worker program did not answer within 30 seconds and was stopped." + programLine,
       1},
      {"success without a list: some other program",
       {"--app-bundle", kBundle},
       [](FakePlatformServices& p) { p.programs[kProgram] = exited(0, "hello\n"); },
       "",
       "Error: MODEL_LIST_FAILED\nThe worker program printed no list of models: is it the worker of another "
       "version?" +
           programLine,
       1},
      {"a flood of output",
       {"--app-bundle", kBundle},
       [](FakePlatformServices& p) { p.programs[kProgram] = exited(0, std::string(2 << 20, 'x')); },
       "",
       "Error: MODEL_LIST_FAILED\nThe worker program wrote more than 1 MiB and exited with status 0." + programLine +
           "It began:\n" + std::string(400, 'x') + "\n",
       1},
      {"a flood of lines, shown by whole lines, then a crash",
       {"--app-bundle", kBundle},
       [](FakePlatformServices& p) {
         // Each line is 315 bytes: 8 for "Whisper" and its tab, 300 letters, a tab, the escape
         // byte, 4 for "[31m" and the newline. The row before shows 400 characters of one endless
         // line; here a second line would end at 630, so only the first is shown. The tab and
         // escape byte before "[31m" come out as one space, so the program's output cannot
         // recolour the terminal.
         std::string lines;
         while (lines.size() < (2 << 20)) lines += "Whisper\t" + std::string(300, 'm') + "\t\x1b[31m\n";
         p.programs[kProgram] = ProgramOutcome{std::nullopt, 13, false, lines, ""};
       },
       "",
       "Error: MODEL_LIST_FAILED\nThe worker program wrote more than 1 MiB and was ended by signal 13." + programLine +
           "It began:\nWhisper " + std::string(300, 'm') + " [31m\n",
       1},
      {"another user's HOME (root with a user's environment)",
       {"--app-bundle", kBundle},
       [](FakePlatformServices& p) {
         // The program would answer properly, but without a home the container cannot be reached,
         // and the tool must stop before starting it.
         p.home = std::nullopt;
         p.programs[kProgram] = exited(0, kList);
       },
       "",
       "Error: MODEL_LIST_FAILED\nUnable to access the App Group container.\n",
       1,
       false},
      {"a program that cannot be started",
       {"--app-bundle", kBundle},
       [](FakePlatformServices&) {},
       "",
       "Error: WORKER_LAUNCH_FAILED\nfake failure of " + kProgram + ": No such file or directory\n",
       1},
      {"a bundle without its worker program",
       {"--app-bundle", "/Apps/Empty.app"},
       [](FakePlatformServices& p) { p.addDirectory("/Apps/Empty.app/Contents/MacOS"); },
       "",
       "Error: WORKER_LAUNCH_FAILED\nUnable to find the Bramble worker executable inside the app bundle.\n"
       "Bundle: /Apps/Empty.app\n",
       1,
       false},
      {"no bundle anywhere",
       {},
       [](FakePlatformServices&) {},
       "",
       "Error: WORKER_LAUNCH_FAILED\nUnable to locate Bramble.app. Pass --app-bundle <path> or set "
       "BRAMBLE_APP_PATH.\nLooked in:\n",
       1,
       false},
      {"an argument the command does not use",
       {"--app-bundle", kBundle, "--worker"},
       [](FakePlatformServices& p) { p.programs[kProgram] = exited(0, kList); },
       "",
       "Error: INVALID_ARGS\nUsage: BrambleCLI --list-models [--app-bundle <Bramble.app>]\n",
       2,
       false},
  };
  for (const auto& row : rows) {
    FakePlatformServices platform;
    // The file only lets the tool find the worker inside the bundle; what the program answers is
    // staged apart, in p.programs. The row that cannot be started has this file but no answer.
    platform.addFile(kProgram, "");
    row.setUp(platform);
    std::vector<std::string> arguments{"--list-models"};
    arguments.insert(arguments.end(), row.arguments.begin(), row.arguments.end());
    // Read from the fake's clock before the run, so that the deadline below is compared on the
    // same clock.
    const MonotonicInstant started = platform.monotonicClock;
    const ToolRun run = testing::runTool(platform, arguments);
    EXPECT_EQ(run.out, row.out) << row.what;
    // The places a failed look-up names differ by machine; only the lines
    // before them are fixed.
    if (row.err.ends_with("Looked in:\n")) {
      EXPECT_TRUE(run.err.starts_with(row.err)) << row.what << ": " << run.err;
    } else {
      EXPECT_EQ(run.err, row.err) << row.what;
    }
    EXPECT_EQ(run.status, row.status) << row.what;
    // Leaves the round here because programRuns is empty for these rows and the checks below read
    // its first element.
    if (!row.runs) {
      EXPECT_TRUE(platform.programRuns.empty()) << row.what;
      continue;
    }
    // The program is asked for its list alone, with a deadline: none of the
    // caller's arguments reaches it, and a hung program cannot hold the tool.
    ASSERT_EQ(platform.programRuns.size(), 1U) << row.what;
    EXPECT_EQ(platform.programRuns[0].program, kProgram) << row.what;
    EXPECT_EQ(platform.programRuns[0].arguments, std::vector<std::string>{"--list-models"}) << row.what;
    // Checks only that the deadline lies after the start, not that it is 30 seconds away.
    EXPECT_GT(platform.programRuns[0].deadline, started) << row.what;
  }
}

}  // namespace
}  // namespace bramble
