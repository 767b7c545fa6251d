// Exporting a succeeded task's transcript on the fake platform: the forms,
// where the text goes, and why a task has nothing to export.
#include <gtest/gtest.h>

#include "cli/tool_run.h"
#include "support/task_records.h"
#include "transcript/documents.h"
#include "transcript/segments_file.h"

namespace bramble {
namespace {

using testing::FakePlatformServices;
using testing::nthId;
using testing::storeRecord;
using testing::taskRecord;
using testing::ToolRun;

// Exports a stored task through runTool and compares both output streams, the exit status and the
// files written. The fixture puts task 1, succeeded and with a segments file, on the platform
// before each test; the runs within one test share that platform. The first tests cover the forms
// and the destinations, the next the command lines that are refused with status 2, and the last
// uses task 2 for tasks that cannot be exported, which end with status 1.
const std::string kOutputs = std::string(FakePlatformServices::kContainer) + "/CLITranscriptions";
const std::string kUsage =
    "Error: INVALID_ARGS\nUsage: BrambleCLI --export-task <task-id> --as srt|vtt|txt|md|json [--output <file>]\n";

// The second segment starts past the hour, so that the hours are tested: 3725.25 seconds is 1 h, 2
// min and 5.25 s, thus 01:02:05,250 in SRT. Its ampersand must be escaped in VTT but stay as it is
// in SRT and plain text. Only the first segment carries word times.
Transcript sample() {
  Transcript transcript;
  transcript.sourcePath = "/audio/talk.wav";
  transcript.language = "en-US";
  transcript.engine = "PocketSphinx";
  transcript.model = "en-us";
  transcript.duration = 3730;
  transcript.segments = {{1.5, 3.25, "good morning", {{1.5, 2, "good"}, {2.1, 3.25, "morning"}}},
                         {3725.25, 3727.5, "fish & chips", {}}};
  return transcript;
}

class ExportCommandTest : public ::testing::Test {
 protected:
  ExportCommandTest() {
    CLITaskSnapshot record = taskRecord(id, CLIAsyncTaskStatus::succeeded);
    // The constructor adds no file at this path, only the segments file below, so the exports have
    // to be made from the segments.
    record.transcriptPath = kOutputs + "/" + id + ".txt";
    storeRecord(platform, record);
    platform.addFile(segmentsPath, encodeSegmentsFile(sample()));
  }

  ToolRun run(std::vector<std::string> arguments) { return testing::runTool(platform, std::move(arguments)); }

  FakePlatformServices platform;
  const std::string id = nthId(1);
  // Built from id, so it must be declared after it: members are initialised in the order of
  // declaration. All three are ready before the constructor body uses them.
  const std::string segmentsPath = kOutputs + "/" + id + ".segments.json";
};

TEST_F(ExportCommandTest, EachFormToStandardOutput) {
  // VTT in capitals shows that the case of the form does not matter. The txt form drops the
  // fraction, so 1.5 becomes 00:00:01. The md and json rows take their expected text from the
  // library's own functions, so they check that the command picks the right one, not what it
  // renders.
  const struct {
    const char* as;
    std::string out;
  } rows[] = {
      {"srt",
       "1\n00:00:01,500 --> 00:00:03,250\ngood morning\n\n"
       "2\n01:02:05,250 --> 01:02:07,500\nfish & chips\n\n"},
      {"VTT",
       "WEBVTT\n\n"
       "1\n00:00:01.500 --> 00:00:03.250\ngood morning\n\n"
       "2\n01:02:05.250 --> 01:02:07.500\nfish &amp; chips\n\n"},
      {"txt", "[00:00:01] good morning\n[01:02:05] fish & chips\n"},
      {"md", renderMarkdown(sample(), DocumentKind::transcript)},
      {"json", encodeSegmentsFile(sample())},
  };
  for (const auto& row : rows) {
    const ToolRun done = run({"--export-task", id, "--as", row.as});
    EXPECT_EQ(done.status, 0) << row.as << done.err;
    EXPECT_EQ(done.err, "") << row.as;
    EXPECT_EQ(done.out, row.out) << row.as;
  }
  EXPECT_FALSE(platform.lockHeld());
}

TEST_F(ExportCommandTest, ToAFileWrittenAtomicallyAndNothingPrinted) {
  // A relative name is resolved against the working directory: talk.srt ends up as /cwd/talk.srt.
  const ToolRun done = run({"--export-task", id, "--output", "talk.srt", "--as", "srt"});
  EXPECT_EQ(done.status, 0) << done.err;
  EXPECT_EQ(done.out + done.err, "");
  EXPECT_EQ(platform.files.at("/cwd/talk.srt"), run({"--export-task", id, "--as", "srt"}).out);

  platform.writeFailures["/cwd/denied.vtt"] = testing::fakeError(EACCES, "write");
  const ToolRun denied = run({"--export-task", id, "--as", "vtt", "--output", "/cwd/denied.vtt"});
  EXPECT_EQ(denied.status, 1);
  EXPECT_EQ(denied.err, "Error: EXPORT_WRITE_FAILED\nfake failure of write: Permission denied\n");
  // A refused write must not leave a partial file behind.
  EXPECT_FALSE(platform.files.contains("/cwd/denied.vtt"));
}

TEST_F(ExportCommandTest, OutputDashIsStandardOutputAndAPathToDashAFile) {
  const std::string expected = run({"--export-task", id, "--as", "srt"}).out;
  const ToolRun dash = run({"--export-task", id, "--as", "srt", "--output", "-"});
  EXPECT_EQ(dash.status, 0) << dash.err;
  EXPECT_EQ(dash.out, expected);
  EXPECT_FALSE(platform.files.contains("/cwd/-"));

  // The dash means standard output only when it is the whole value; as the last part of a path it
  // is an ordinary file name.
  const ToolRun named = run({"--export-task", id, "--as", "srt", "--output", "/cwd/-"});
  EXPECT_EQ(named.status, 0) << named.err;
  EXPECT_EQ(named.out, "");
  EXPECT_EQ(platform.files.at("/cwd/-"), expected);
}

TEST_F(ExportCommandTest, CommandLinesItCannotUse) {
  // Task 1 exists and can be exported, so these rows fail because of the arguments alone. They
  // share one usage text and status 2, which tells them from tasks with nothing to export, where
  // it is 1.
  const std::vector<std::vector<std::string>> rows = {
      {"--export-task", id},                                   // no --as
      {"--export-task", id, "--as", "pdf"},                    // no such form
      {"--export-task", id, "--as", "docx"},                   // a document, not an export
      {"--export-task", id, "--as"},                           // no value
      {"--export-task", "--as", "srt"},                        // no id
      {"--export-task", id, nthId(2), "--as", "srt"},          // one task at a time
      {"--export-task", "not-an-id", "--as", "srt"},           // no identifier
      {"--export-task", id, "--as", "srt", "--verbose"},       // an argument it does not use
      {"--export-task", id, "--as", "srt", "--output", "  "},  // a blank file name
  };
  for (const auto& arguments : rows) {
    const ToolRun done = run(arguments);
    EXPECT_EQ(done.status, 2) << ::testing::PrintToString(arguments);
    EXPECT_EQ(done.err, kUsage) << ::testing::PrintToString(arguments);
    EXPECT_EQ(done.out, "");
  }
}

TEST_F(ExportCommandTest, TasksWithNothingToExport) {
  const std::string other = nthId(2);
  const struct {
    const char* what;
    std::function<void()> arrange;
    std::string err;
  } rows[] = {
      {"no such task", [] {}, "Error: TASK_NOT_FOUND\nNo task exists for the provided task id.\n"},
      {"still running", [&] { storeRecord(platform, taskRecord(other, CLIAsyncTaskStatus::running)); },
       "Error: TASK_NOT_FINISHED\nThe task is still running; wait for it to end first (--wait-task).\n"},
      {"queued", [&] { storeRecord(platform, taskRecord(other, CLIAsyncTaskStatus::queued)); },
       "Error: TASK_NOT_FINISHED\nThe task is still queued; wait for it to end first (--wait-task).\n"},
      {"failed", [&] { storeRecord(platform, taskRecord(other, CLIAsyncTaskStatus::failed)); },
       "Error: TASK_FAILED\nAUDIO_MISSING: The audio file is gone.\n"},
      {"cancelled", [&] { storeRecord(platform, taskRecord(other, CLIAsyncTaskStatus::cancelled)); },
       "Error: TASK_CANCELLED\nThe task was cancelled.\n"},
      {"from a worker that kept no segments file",
       [&] { storeRecord(platform, taskRecord(other, CLIAsyncTaskStatus::succeeded)); },
       "Error: SEGMENTS_NOT_FOUND\nNo segments file for this task: " + kOutputs + "/" + other +
           ".segments.json\nIts worker kept none (an older version); its transcript is in transcriptPath.\n"},
      {"a damaged segments file",
       [&] {
         storeRecord(platform, taskRecord(other, CLIAsyncTaskStatus::succeeded));
         // JSON cut off after its first value: the closing brace is absent, so parsing itself
         // fails.
         platform.addFile(kOutputs + "/" + other + ".segments.json", "{\"version\":1");
       },
       "Error: SEGMENTS_UNREADABLE\n" + kOutputs + "/" + other +
           ".segments.json: The segments file is not valid: it is not JSON.\n"},
      {"a segments file that cannot be read",
       [&] {
         storeRecord(platform, taskRecord(other, CLIAsyncTaskStatus::succeeded));
         platform.readFailures[kOutputs + "/" + other + ".segments.json"] = testing::fakeError(EACCES, "read");
       },
       "Error: SEGMENTS_UNREADABLE\nfake failure of read: Permission denied\n"},
  };
  for (const auto& row : rows) {
    // Only the record is removed between rows. The segments file of the damaged row stays, so the
    // row that expects none has to come before it.
    platform.files.erase(testing::taskFileOf(other));
    row.arrange();
    const ToolRun done = run({"--export-task", other, "--as", "srt"});
    EXPECT_EQ(done.status, 1) << row.what;
    EXPECT_EQ(done.err, row.err) << row.what;
    EXPECT_EQ(done.out, "") << row.what;
  }
}

}  // namespace
}  // namespace bramble
