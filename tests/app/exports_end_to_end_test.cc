// What a person does with a transcript once it exists, through the real tool
// and worker: the segments file, exports, and the worker's log. HOME is a
// fresh temporary directory in every test.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "end_to_end_fixture.h"
#include "support/process_runner.h"
#include "transcript/segments_file.h"

namespace bramble::app {
namespace {

using namespace std::chrono_literals;
using bramble::testing::readFile;
using bramble::testing::RunResult;
using testing::eventually;

// Runs the tool from the test's private bundle, with the fresh HOME and the short worker idle time
// that options() sets.
class ExportsEndToEnd : public testing::EndToEndTest {
 protected:
  RunResult run(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), privateTool());
    return bramble::testing::run(arguments, options());
  }
};

TEST_F(ExportsEndToEnd, ASucceededTaskExportsWhatTheWorkerKept) {
  const RunResult enqueued = run(
      {"--enqueue-transcription", "--audio", testing::librivoxClip("0880"), "--language", "en-US", "--format", "md"});
  ASSERT_EQ(enqueued.status, 0) << enqueued.err;
  // The id is the 36 characters after the first eight of the tool's output; later commands name
  // the task by it.
  const std::string id = enqueued.out.substr(8, 36);
  const RunResult waited = run({"--wait-task", id, "--timeout", "240"});
  ASSERT_EQ(waited.status, 0) << waited.err << workerLog();
  const auto record = decodeTaskRecord(waited.out);
  // Both optionals are checked here because the transcript path is dereferenced further down.
  ASSERT_TRUE(record && record->transcriptPath);

  const std::string segments = container() + "/CLITranscriptions/" + id + ".segments.json";
  struct stat status {};
  ASSERT_EQ(::stat(segments.c_str(), &status), 0);
  // The mask drops the file type bits and leaves the permissions: the owner may read and write,
  // nobody else anything.
  EXPECT_EQ(status.st_mode & 0777, 0600U);
  auto kept = decodeSegmentsFile(readFile(segments));
  ASSERT_TRUE(kept) << kept.error().description;
  EXPECT_EQ(kept->engine, "PocketSphinx");
  EXPECT_EQ(kept->model, "en-us");
  ASSERT_FALSE(kept->segments.empty());
  EXPECT_FALSE(kept->segments.front().words.empty()) << "PocketSphinx gives word times";

  // Markdown as the worker wrote it, byte for byte; json as it is stored.
  const RunResult markdown = run({"--export-task", id, "--as", "md"});
  EXPECT_EQ(markdown.status, 0) << markdown.err;
  EXPECT_EQ(markdown.out, readFile(*record->transcriptPath));
  EXPECT_EQ(run({"--export-task", id, "--as", "json"}).out, readFile(segments));
  // The relative name resolves against the tool's working directory, which options() sets to HOME;
  // that is where the file is read back.
  const RunResult subtitles = run({"--export-task", id, "--as", "srt", "--output", "talk.srt"});
  EXPECT_EQ(subtitles.status, 0) << subtitles.err;
  EXPECT_EQ(subtitles.out, "");
  // Cue number 1, then a start time within the first minute.
  EXPECT_TRUE(readFile(home.path() + "/talk.srt").starts_with("1\n00:00:")) << readFile(home.path() + "/talk.srt");

  const RunResult removed = run({"--remove-task", id});
  EXPECT_EQ(removed.status, 0) << removed.err;
  // Removing the task must take its segments file along.
  EXPECT_FALSE(std::filesystem::exists(segments));

  // The worker said when it started and, once idle, that it stopped.
  EXPECT_TRUE(eventually([&] { return workerLog().find(" stopped (exit status 0)") != std::string::npos; }, 60s))
      << workerLog();
  EXPECT_NE(workerLog().find(" started: "), std::string::npos);
}

TEST_F(ExportsEndToEnd, AFollowedWorkerLogShowsEachLineOnceAcrossARotation) {
  // Nothing has run in this HOME yet, so the log's directory has to be made first.
  std::filesystem::create_directories(container());
  const std::string log = container() + "/bramble-worker.log";
  // Opens and closes the file for each line, so the text is on disk at once and the first append
  // after the rename creates a new log.
  const auto append = [&log](const std::string& line) {
    std::FILE* file = std::fopen(log.c_str(), "a");
    ASSERT_NE(file, nullptr);
    std::fputs(line.c_str(), file);
    std::fclose(file);
  };
  append("1 before\n");
  const std::string out = home.path() + "/followed.txt";
  // With exec the tool takes the shell's place, so the signal sent to follower.pid() reaches the
  // tool itself. The paths travel as $0 and $1 and need no quoting in the script.
  bramble::testing::ChildProcess follower(
      {"/bin/sh", "-c", "exec \"$0\" --worker-log --follow >\"$1\"", privateTool(), out}, options());
  // Compares the whole output, so a repeated line fails as surely as a lost one.
  const auto shows = [&out](const std::string& text) { return eventually([&] { return readFile(out) == text; }, 30s); };
  EXPECT_TRUE(shows("1 before\n")) << readFile(out);
  append("2 appended\n");
  EXPECT_TRUE(shows("1 before\n2 appended\n")) << readFile(out);
  // There is no wait between this line and the rename, so the follower may not have read it yet:
  // it must finish the old file before it turns to the new one.
  append("3 just before the rotation\n");
  std::filesystem::rename(log, log + ".1");
  append("4 after\n");
  EXPECT_TRUE(shows("1 before\n2 appended\n3 just before the rotation\n4 after\n")) << readFile(out);
  // The follower must outlive the rotation; stopping here otherwise also avoids signalling a
  // process that has ended.
  ASSERT_TRUE(follower.running());
  ::kill(follower.pid(), SIGTERM);
  (void)follower.wait();
}

}  // namespace
}  // namespace bramble::app
