/*
 * Enqueues transcriptions with the real tool and checks what it leaves behind: the task file, the
 * worker process and the text on its streams. Every test gets its own home, audio clip and bundle.
 * The worker in that bundle is told through its environment to write a record file, and the tests
 * read this file to learn how it was started and under which process id. TearDown takes the
 * processes to kill from the same file, so a test that removes it also drops those workers from
 * the clean-up.
 */
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <thread>

#include "e2e/e2e_fixture.h"

namespace bramble {
namespace {

namespace fs = std::filesystem;
using testing::RunResult;
using testing::ToolTest;

using testing::silentWav;

class EnqueueTest : public ToolTest {
 protected:
  void SetUp() override {
    audio = home.path() + "/clip.wav";
    testing::writeFile(audio, silentWav());
    bundle = home.path() + "/Apps/Test.app";
    record = home.path() + "/worker-record.txt";
    std::random_device random;
    // Two random numbers make it unlikely that a worker of another test, running at the same time,
    // is taken for this one's.
    identifier = "com.bramble.test." + std::to_string(random()) + std::to_string(random());
    makeBundle(bundle);
  }

  void TearDown() override {
    // Every worker a test launched is stopped, whatever the test's outcome.
    for (int pid : workerPids()) kill(pid, SIGKILL);
  }

  void makeBundle(const std::string& at) { testing::makeTestBundle(at, identifier); }

  testing::RunOptions workerOptions(int seconds = 0) const {
    testing::RunOptions o = options();
    o.set["BRAMBLE_TEST_WORKER_RECORD"] = record;
    // How long the worker stays. Tests that need it alive while they look pass 60; the others let
    // it leave at once.
    o.set["BRAMBLE_TEST_WORKER_SECONDS"] = std::to_string(seconds);
    return o;
  }

  RunResult enqueue(std::vector<std::string> extra, const testing::RunOptions& o) const {
    // No bundle is given here, so that each test chooses how the tool finds one.
    std::vector<std::string> arguments{"--enqueue-transcription", "--audio", audio, "--language", "en"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return tool(arguments, o);
  }

  /// Lines of the worker's record, once it has written it (at most 10 s).
  std::vector<std::string> workerRecord() const {
    // The tool returns without waiting for its worker, hence the polling. If the file never
    // appears the stream does not open and the result is empty, which callers check where it
    // matters.
    for (int i = 0; i < 1000 && !fs::exists(record); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::vector<std::string> lines;
    std::ifstream in(record);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // Reads the record as it stands, without waiting; call workerRecord() first when the worker may
  // not have written it yet.
  std::vector<int> workerPids() const {
    std::vector<int> pids;
    std::ifstream in(record);
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("pid ")) pids.push_back(std::stoi(line.substr(4)));
    }
    return pids;
  }

  std::vector<std::string> taskFiles() const {
    std::vector<std::string> names;
    // The tasks directory may not exist, and iterating over a missing one would throw.
    if (!fs::is_directory(tasksDirectory())) return names;
    for (const auto& entry : fs::directory_iterator(tasksDirectory())) names.push_back(entry.path().filename());
    return names;
  }

  std::string audio;
  std::string bundle;
  std::string record;
  std::string identifier;
};

// The form of a random (version 4) UUID in upper case: the third group starts with 4 and the
// fourth with 8, 9, A or B. The whole output has to match, so nothing may stand before or after
// this one line.
const std::regex kTaskIdLine("TASK_ID=[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\n");

TEST_F(EnqueueTest, StoresAQueuedTaskAndStartsTheWorkerDetached) {
  const RunResult result =
      enqueue({"--format", " Markdown ", "--summary", "yes", "--app-bundle", bundle}, workerOptions());
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  ASSERT_TRUE(std::regex_match(result.out, kTaskIdLine)) << result.out;
  // "TASK_ID=" is 8 characters long and a UUID 36.
  const std::string id = result.out.substr(8, 36);

  const std::string file = testing::readFile(tasksDirectory() + "/" + id + ".json");
  // Pins the file down to the byte: keys in alphabetical order and no blanks between them. The
  // values are the cleaned-up ones, " Markdown " having become "md" and "yes" true. The groups
  // are, in order, the audio path, the creation time, the id and the update time.
  const std::regex form(
      R"re(\{"audioPath":"([^"]*)","createdAt":"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)","id":"([^"]*)","language":"en",)re"
      R"re("outputFormat":"md","status":"queued","summarize":true,"updatedAt":"([^"]*)"\})re");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(file, match, form)) << file;
  EXPECT_EQ(match[1], audio);
  EXPECT_EQ(match[3], id);
  // A new task has not been updated yet, so both times are the same.
  EXPECT_EQ(match[2], match[4]);
  EXPECT_TRUE(fs::is_directory(container() + "/CLIInbox"));
  EXPECT_TRUE(fs::is_directory(container() + "/CLITranscriptions"));

  const std::vector<std::string> lines = workerRecord();
  const auto has = [&](const std::string& line) { return std::ranges::find(lines, line) != lines.end(); };
  // The program's path and "--worker", nothing else.
  EXPECT_TRUE(has("argc 2"));
  EXPECT_TRUE(has("argv " + bundle + "/Contents/MacOS/Bramble"));
  EXPECT_TRUE(has("argv --worker"));
  EXPECT_TRUE(has("session_leader 1")) << "the worker runs in a session of its own";
  EXPECT_TRUE(has("cwd /"));
  for (int fd = 0; fd < 3; ++fd) EXPECT_TRUE(has("fd " + std::to_string(fd) + " /dev/null")) << fd;
  const auto descriptors = std::ranges::count_if(lines, [](const std::string& l) { return l.starts_with("fd "); });
  // Together with the loop above, this leaves descriptors 0 to 2 on /dev/null and no others.
  EXPECT_EQ(descriptors, 3) << "no descriptor of the tool (the store lock above all) reaches the worker";
}

TEST_F(EnqueueTest, ReturnsAtOnceWhileTheWorkerKeepsRunning) {
  const auto started = std::chrono::steady_clock::now();
  const RunResult result = enqueue({"--app-bundle", bundle}, workerOptions(60));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(result.status, 0) << result.err;
  // The runner reads standard output to its end: a worker that inherited the
  // pipe would hold it open for its 60 seconds.
  EXPECT_LT(took, std::chrono::seconds(30));
  // The comma runs workerRecord() for its waiting alone and drops its lines; the ids are read once
  // the file is there.
  const std::vector<int> pids = (workerRecord(), workerPids());
  ASSERT_EQ(pids.size(), 1u);
  // Signal 0 sends nothing and only asks whether the process exists.
  EXPECT_EQ(kill(pids[0], 0), 0) << "the worker still runs";
}

TEST_F(EnqueueTest, ARunningInstanceIsNotStartedAgain) {
  // Started by the test itself from the bundle's own executable, so the tool meets an instance
  // that it did not launch.
  testing::ChildProcess running({bundle + "/Contents/MacOS/Bramble"}, workerOptions(60));
  const std::vector<std::string> first = workerRecord();
  ASSERT_FALSE(first.empty());
  // The first worker has written its record by now, so if the file turns up again, a second one
  // was started.
  fs::remove(record);

  const RunResult result = enqueue({"--app-bundle", bundle}, workerOptions());
  ASSERT_EQ(result.status, 0) << result.err;
  // A launch would go on after the tool has returned, so a wrongly started worker is given half a
  // second to show itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(fs::exists(record)) << "a second worker was launched";
}

TEST_F(EnqueueTest, AWorkerHoldingTheInstanceLockIsNotStartedAgain) {
  // Run from outside any bundle, so that only its lock tells that it runs.
  const std::string elsewhere = home.path() + "/worker-elsewhere";
  fs::copy_file(bundle + "/Contents/MacOS/Bramble", elsewhere);
  // The tool has not run yet, so nothing has created the directory in which the worker is to take
  // its lock.
  fs::create_directories(container());
  testing::RunOptions holding = workerOptions(60);
  holding.set["BRAMBLE_TEST_WORKER_LOCK"] = container() + "/bramble-worker.lock";
  testing::ChildProcess running({elsewhere}, holding);
  // Waits until the worker has started before the tool is run; otherwise the tool might look too
  // early.
  ASSERT_FALSE(workerRecord().empty());
  fs::remove(record);

  const RunResult result = enqueue({"--app-bundle", bundle}, workerOptions());
  ASSERT_EQ(result.status, 0) << result.err;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(fs::exists(record)) << "a second worker was launched";
}

TEST_F(EnqueueTest, FindsTheBundleThroughTheEnvironmentAndAroundTheTool) {
  auto withVariable = workerOptions();
  // The variable points at a directory inside the bundle, and the tool still has to find the
  // bundle.
  withVariable.set["BRAMBLE_APP_PATH"] = bundle + "/Contents";
  EXPECT_EQ(enqueue({}, withVariable).status, 0);
  ASSERT_FALSE(workerRecord().empty());
  // Stopped so that the second half needs a launch of its own. This must come before the record is
  // removed, since the ids are read from it.
  for (int pid : workerPids()) kill(pid, SIGKILL);
  fs::remove(record);

  // A tool installed inside the bundle and reached through a symbolic link.
  fs::create_directories(bundle + "/Contents/Helpers");
  fs::copy_file(BRAMBLE_CLI_BINARY, bundle + "/Contents/Helpers/BrambleCLI");
  fs::create_directories(home.path() + "/bin");
  fs::create_symlink(bundle + "/Contents/Helpers/BrambleCLI", home.path() + "/bin/bramble");
  // Run through the link and not through tool(), which would start the binary at its usual place.
  // Neither an option nor the variable names the bundle, so the tool must follow the link to its
  // own location and work outwards from there.
  const RunResult linked = testing::run(
      {home.path() + "/bin/bramble", "--enqueue-transcription", "--audio", audio, "--language", "en"}, workerOptions());
  EXPECT_EQ(linked.status, 0) << linked.err;
  EXPECT_FALSE(workerRecord().empty());
}

struct LaunchFailure {
  const char* name;
  // Damages the bundle in one way and returns the arguments to add to the enqueue; it has to run
  // before the tool does.
  std::function<std::vector<std::string>(const std::string& bundle)> prepare;
  std::string message;  // "{bundle}" stands for the bundle's path
};

class EnqueueLaunchFailureTest : public EnqueueTest, public ::testing::WithParamInterface<LaunchFailure> {};

TEST_P(EnqueueLaunchFailureTest, TakesTheTaskBackAndReportsTheCause) {
  const std::vector<std::string> extra = GetParam().prepare(bundle);
  const RunResult result = enqueue(extra, workerOptions());
  std::string message = GetParam().message;
  // 8 is the length of the placeholder. The bundle's path is known only once the test runs, so the
  // table cannot hold it.
  if (auto at = message.find("{bundle}"); at != std::string::npos) message.replace(at, 8, bundle);
  EXPECT_EQ(result.err, "Error: WORKER_LAUNCH_FAILED\n" + message + "\n");
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  // The task was stored before the launch was tried, so it must be removed again: a caller told of
  // a failure is left with no task. The file name is asked for only when the check fails, so
  // front() is never called on an empty list.
  EXPECT_TRUE(taskFiles().empty()) << taskFiles().front();
  // The directories stay, which shows that the store had been set up when the launch failed.
  EXPECT_TRUE(fs::is_directory(container() + "/CLIInbox"));
}

INSTANTIATE_TEST_SUITE_P(
    Causes, EnqueueLaunchFailureTest,
    ::testing::Values(LaunchFailure{"NoWorkerExecutable",
                                    [](const std::string& b) {
                                      fs::remove(b + "/Contents/MacOS/Bramble");
                                      return std::vector<std::string>{"--app-bundle", b};
                                    },
                                    "Unable to find the Bramble worker executable inside the app bundle."},
                      LaunchFailure{"NotExecutable",
                                    [](const std::string& b) {
                                      // Present but without execute permission, which must be
                                      // reported differently from a missing executable.
                                      fs::permissions(b + "/Contents/MacOS/Bramble",
                                                      fs::perms::owner_read | fs::perms::owner_write);
                                      return std::vector<std::string>{"--app-bundle", b};
                                    },
                                    "cannot launch application {bundle}: Permission denied"},
                      LaunchFailure{"NotAProgram",
                                    [](const std::string& b) {
                                      // The literal is split because a hexadecimal escape takes in
                                      // every hex digit after it: written together, the E of "ELF"
                                      // would become part of the number.
                                      testing::writeFile(b + "/Contents/MacOS/Bramble",
                                                         "\x7F"
                                                         "ELF garbage");
                                      // Made executable, so that the failure comes from the
                                      // contents and not from the permissions.
                                      fs::permissions(b + "/Contents/MacOS/Bramble", fs::perms::owner_all);
                                      return std::vector<std::string>{"--app-bundle", b};
                                    },
                                    "cannot launch application {bundle}: Exec format error"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EnqueueTest, AudioProblemsStopBeforeTheStoreIsTouched) {
  testing::writeFile(home.path() + "/notes.txt", "plain text, not audio\n");
  fs::create_directories(home.path() + "/folder.wav");
  // A playlist that would make a permissive probe open another file.
  testing::writeFile(home.path() + "/list.m3u8", "#EXTM3U\n#EXTINF:1.0,\n" + audio + "\n#EXT-X-ENDLIST\n");
  // The name says WAV but the contents refer to another file, so going by the extension would let
  // it through.
  testing::writeFile(home.path() + "/concat.wav", "ffconcat version 1.0\nfile '" + audio + "'\n");

  // A relative path is reported with the working directory in front and is otherwise left as
  // typed: "./sub/../" stays in the message.
  const std::pair<std::string, std::string> cases[] = {
      {"missing.wav", "Error: AUDIO_NOT_FOUND\nAudio file not found.\nPath: " + home.path() + "/missing.wav\n"},
      {"./sub/../missing.wav",
       "Error: AUDIO_NOT_FOUND\nAudio file not found.\nPath: " + home.path() + "/./sub/../missing.wav\n"},
      {"notes.txt", "Error: AUDIO_UNREADABLE\nAudio file cannot be read.\nPath: " + home.path() + "/notes.txt\n"},
      {"folder.wav", "Error: AUDIO_UNREADABLE\nAudio file cannot be read.\nPath: " + home.path() + "/folder.wav\n"},
      {"list.m3u8", "Error: AUDIO_UNREADABLE\nAudio file cannot be read.\nPath: " + home.path() + "/list.m3u8\n"},
      {"concat.wav", "Error: AUDIO_UNREADABLE\nAudio file cannot be read.\nPath: " + home.path() + "/concat.wav\n"},
  };
  for (const auto& [value, expected] : cases) {
    const RunResult result = tool(
        {"--enqueue-transcription", "--audio", value, "--language", "en", "--app-bundle", bundle}, workerOptions());
    EXPECT_EQ(result.err, expected) << value;
    EXPECT_EQ(result.status, 1) << value;
  }
  // The tasks directory was never created, so the audio is checked before anything is stored, and
  // no worker was started either.
  EXPECT_FALSE(fs::exists(container() + "/CLITasks"));
  EXPECT_FALSE(fs::exists(record));
}

TEST_F(EnqueueTest, StoreFailuresAreTaskCreateFailures) {
  // A regular file in the directory's place makes creating the directory fail. Only the start of
  // the message is compared, as the system's reason follows it.
  testing::writeFile(container() + "/CLITasks", "a file where the tasks directory belongs");
  const RunResult result = enqueue({"--app-bundle", bundle}, workerOptions());
  EXPECT_TRUE(result.err.starts_with("Error: TASK_CREATE_FAILED\ncannot create directory " + container() + "/CLITasks"))
      << result.err;
  EXPECT_EQ(result.status, 1);

  // HOME below a regular file: the lock file is what cannot be opened.
  testing::writeFile(home.path() + "/plain-file", "");
  auto homeBelowAFile = workerOptions();
  // The audio path still points into the normal home, so the audio check passes and the store is
  // the first thing to fail.
  homeBelowAFile.set["HOME"] = home.path() + "/plain-file/home";
  const RunResult belowAFile = enqueue({"--app-bundle", bundle}, homeBelowAFile);
  EXPECT_EQ(belowAFile.err, "Error: TASK_CREATE_FAILED\nUnable to open the CLI task store lock file.\n");
  EXPECT_EQ(belowAFile.status, 1);
}

}  // namespace
}  // namespace bramble
