// Showing the worker's log on the fake platform: what is printed, and a
// followed log across appends and a rotation.
#include <gtest/gtest.h>

#include "cli/tool_run.h"

namespace bramble {
namespace {

using testing::FakePlatformServices;
using testing::RecordingOutput;
using testing::ToolRun;

const std::string kLog = std::string(FakePlatformServices::kContainer) + "/bramble-worker.log";
const std::string kOld = kLog + ".1";

TEST(WorkerLogCommandTest, PrintsTheMovedAsidePartThenTheCurrentLog) {
  // An absent value means that the file does not exist, which is not the same as an empty one.
  // Either part alone is enough for success; the command fails only when both are missing.
  const struct {
    const char* what;
    std::optional<std::string> old;
    std::optional<std::string> current;
    std::string out;
    std::string err;
    int status;
  } rows[] = {
      {"both", "1 started\n2 claimed\n", "3 succeeded\n", "1 started\n2 claimed\n3 succeeded\n", "", 0},
      {"never rotated", std::nullopt, "1 started\n", "1 started\n", "", 0},
      {"just rotated", "1 started\n", std::nullopt, "1 started\n", "", 0},
      {"no worker yet", std::nullopt, std::nullopt, "",
       "Error: WORKER_LOG_NOT_FOUND\nNo worker has written a log here yet.\nPath: " + kLog + "\n", 1},
  };
  for (const auto& row : rows) {
    FakePlatformServices platform;
    if (row.old) platform.addFile(kOld, *row.old);
    if (row.current) platform.addFile(kLog, *row.current);
    const ToolRun run = testing::runTool(platform, {"--worker-log"});
    EXPECT_EQ(run.out, row.out) << row.what;
    EXPECT_EQ(run.err, row.err) << row.what;
    EXPECT_EQ(run.status, row.status) << row.what;
  }
  FakePlatformServices platform;
  platform.addFile(kLog, "secret");
  // The file exists but cannot be read, which must be told apart from a log that was never
  // written: another error code, followed by the cause.
  platform.readFailures[kLog] = testing::fakeError(EACCES, "read");
  const ToolRun denied = testing::runTool(platform, {"--worker-log"});
  EXPECT_EQ(denied.err, "Error: WORKER_LOG_UNREADABLE\nfake failure of read: Permission denied\n");
  EXPECT_EQ(denied.out, "");
}

TEST(WorkerLogCommandTest, FollowingPrintsEachLineOnceAcrossARotationUntilTheOutputCloses) {
  FakePlatformServices platform;
  RecordingOutput output;
  // Appending keeps the file; a rotation moves it aside whole and starts a
  // fresh one. Each step runs where the follower would sleep.
  const auto append = [&](const std::string& file, const std::string& line) {
    // Indexing creates an empty stamp for a file not seen before, so an inode of 0 here means that
    // there is no earlier file whose identity has to be kept.
    const std::uint64_t inode = platform.stamps[file].inode;
    platform.addFile(file, platform.files[file] + line);
    // Puts the earlier inode back after addFile, so that the follower sees a longer file and not a
    // replaced one.
    if (inode != 0) platform.stamps[file].inode = inode;
  };
  const auto step = [](std::function<void()> change) {
    // The step reports no change at all, so the follower has to find new text by looking at the
    // file itself.
    return [change] {
      change();
      return ObservedChanges{};
    };
  };
  platform.changeSteps = {
      step([] {}),  // nothing new: nothing printed
      step([&] { append(kLog, "1 started\n"); }),
      step([&] { append(kLog, "2 claimed\n"); }),
      step([&] {
        // The line is added and the file moved aside within one step, so the follower never sees
        // it under the current name. It has to finish the moved file from where it stopped before
        // it turns to the fresh one, or this line would be lost.
        append(kLog, "3 written just before the rotation\n");
        platform.files[kOld] = platform.files[kLog];
        // The stamp moves along with the text: the inode is what shows the moved file to be the
        // one followed so far.
        platform.stamps[kOld] = platform.stamps[kLog];
        platform.files.erase(kLog);
        platform.stamps.erase(kLog);
        platform.addFile(kLog, "4 first of the fresh file\n");
      }),
      step([&] { append(kLog, "5 succeeded\n"); }),
      step([&] {
        // From here on writes report failure, and that is what ends the run. The recorder stores
        // the text before it reports, so "6 idle" still appears in the expected output.
        output.standardOutputFails = true;  // the reader went away
        append(kLog, "6 idle\n");
      }),
  };
  // Called directly and not through runTool, which takes its recorder by value: the last step has
  // to change this very object while the command runs.
  const int status = runBrambleCLI({"BrambleCLI", "--worker-log", "--follow"}, platform, platform, output);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(output.out,
            "1 started\n2 claimed\n3 written just before the rotation\n4 first of the fresh file\n5 succeeded\n"
            "6 idle\n");
  // No step is left over, so the follower went on until the output failed and did not stop early.
  EXPECT_TRUE(platform.changeSteps.empty());
  EXPECT_EQ(output.err, "");
}

TEST(WorkerLogCommandTest, FollowingALogOverSixtyFourMebibytesPrintsItAndOnlyWhatIsAddedAfter) {
  FakePlatformServices platform;
  RecordingOutput output;
  std::string big;
  // Lines are added until the text passes 65 MiB (65 * 1,048,576 = 68,157,440 bytes), safely above
  // the 64 in the test's name.
  for (int line = 0; big.size() <= (65u << 20); ++line) big += "line " + std::to_string(line) + " of a long log\n";
  platform.addFile(kLog, big);
  const std::uint64_t inode = platform.stamps[kLog].inode;
  platform.changeSteps = {
      [&] {
        platform.files[kLog] += "appended\n";
        platform.stamps[kLog].inode = inode;
        // This step runs after the whole log has been printed. Dropping the events so far leaves
        // only the later reads to be checked.
        platform.events.clear();
        return ObservedChanges{};
      },
      [&] {
        output.standardOutputFails = true;
        platform.files[kLog] += "last\n";
        return ObservedChanges{};
      },
  };
  const int status = runBrambleCLI({"BrambleCLI", "--worker-log", "--follow"}, platform, platform, output);
  EXPECT_EQ(status, 1);
  // Length, beginning and end are compared in place of the whole text, so a failure does not print
  // tens of megabytes.
  EXPECT_EQ(output.out.size(), big.size() + std::string("appended\nlast\n").size());
  EXPECT_TRUE(output.out.starts_with(big.substr(0, 100)));
  EXPECT_TRUE(output.out.ends_with("appended\nlast\n"));
  // After the first look, each one reads from where the last one stopped.
  std::vector<std::string> reads;
  for (const std::string& event : platform.events) {
    if (event.starts_with("read part " + kLog)) reads.push_back(event);
  }
  ASSERT_FALSE(reads.empty());
  // The first read after the big print starts at its length, so nothing already printed is read
  // again.
  EXPECT_EQ(reads.front(), "read part " + kLog + " from " + std::to_string(big.size()));
}

}  // namespace
}  // namespace bramble
