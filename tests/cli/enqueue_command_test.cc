// The enqueue command on the fake platform: what it stores, what it starts,
// and what each failing step reports and leaves behind.
#include <gtest/gtest.h>

#include <functional>
#include <new>

#include "cli/tool_run.h"
#include "model/task_json.h"

namespace bramble {
namespace {

using testing::FakePlatformServices;
using testing::ToolRun;

// Runs the enqueue command through runTool on a fake platform and checks what it prints, its exit
// status, the files it leaves and the workers it launches. prepare() sets up a platform on which
// the enqueue() command line succeeds; a failing case then changes the platform or the arguments.
// The success test decodes the stored record, the parameterised suite goes from the audio checks
// over storing to the launch, and the last test lets one platform call throw. After a failure the
// task file must be gone again, unless removing it fails too.
const std::string kContainer = FakePlatformServices::kContainer;
// Must stay below kContainer: strings at namespace scope in one file are initialised in the order
// they are defined, and this one reads the other.
const std::string kTasks = kContainer + "/CLITasks";
const std::string kBundle = "/Apps/Test.app";
const std::string kIdentifier = "com.bramble.test";

/// A working directory with one WAV file, and a bundle with a worker.
void prepare(FakePlatformServices& platform) {
  platform.addFile("/cwd/clip.wav", "RIFF");
  // The file alone is not enough: the NotAudio row adds one without an entry in this set and
  // expects AUDIO_UNREADABLE.
  platform.audioFiles.insert("/cwd/clip.wav");
  platform.addFile(kBundle + "/Contents/MacOS/Bramble", "");
  platform.addBundle(kBundle, kIdentifier);
}

/// The identifier the fake hands out first.
std::string firstId() { return FakePlatformServices().newUuid().toString(); }

/// An enqueue of the WAV file with the bundle; `extra` goes first, where its
/// options are the ones found.
std::vector<std::string> enqueue(std::vector<std::string> extra) {
  // The list ends with --app-bundle so that kBundle, pushed after the loop, becomes its value.
  // With extra = {"--app-bundle", "/nonexistent"} the command line holds the option twice and the
  // one in front counts, which is how the NoBundle row works.
  for (const char* argument : {"--enqueue-transcription", "--audio", "clip.wav", "--language", "en", "--app-bundle"}) {
    extra.push_back(argument);
  }
  extra.push_back(kBundle);
  return extra;
}

std::vector<std::string> taskFiles(const FakePlatformServices& platform) {
  std::vector<std::string> names;
  for (const auto& [path, bytes] : platform.files) {
    // The slash keeps out a sibling whose name merely starts with CLITasks. File names are not
    // filtered, so a temporary file left in the directory would count as a task left behind.
    if (path.starts_with(kTasks + "/")) names.push_back(path);
  }
  return names;
}

TEST(EnqueueCommandTest, StoresAQueuedTaskStartsTheWorkerAndPrintsTheId) {
  FakePlatformServices platform;
  prepare(platform);
  // Blanks and capitals in the format must not matter: " Markdown " has to be stored as md.
  const ToolRun run = testing::runTool(platform, enqueue({"--format", " Markdown ", "--summary", "yes"}));
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "TASK_ID=" + firstId() + "\n");

  const auto stored = decodeTaskRecord(platform.files[kTasks + "/" + firstId() + ".json"]);
  ASSERT_TRUE(stored) << stored.error().description;
  EXPECT_EQ(stored->audioPath, "/cwd/clip.wav");
  EXPECT_EQ(stored->language, "en");
  EXPECT_EQ(stored->outputFormat, "md");
  EXPECT_TRUE(stored->summarize);
  EXPECT_EQ(stored->status, CLIAsyncTaskStatus::queued);
  ASSERT_EQ(platform.launches.size(), 1U);
  EXPECT_EQ(platform.launches[0].bundlePath, kBundle);
  EXPECT_EQ(platform.launches[0].arguments, std::vector<std::string>{"--worker"});
  EXPECT_TRUE(platform.openDescriptors.empty());
}

struct Failure {
  const char* name;
  // Runs after prepare(), so it can take away or override what that set up.
  std::function<void(FakePlatformServices&)> arrange;
  std::vector<std::string> arguments;
  std::string err;
  /// Whether the store was touched at all (the audio checks come first).
  bool storeTouched = true;
  /// Whether the task file stays (only when taking it back failed).
  bool taskFileStays = false;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Failure;
// without it a failing parameter would be printed as raw bytes.
void PrintTo(const Failure& failure, std::ostream* out) { *out << failure.name; }

class EnqueueFailureTest : public ::testing::TestWithParam<Failure> {};

TEST_P(EnqueueFailureTest, ReportsTheStepAndLeavesNoTaskBehind) {
  const Failure& failure = GetParam();
  FakePlatformServices platform;
  prepare(platform);
  failure.arrange(platform);
  const ToolRun run = testing::runTool(platform, failure.arguments);
  EXPECT_EQ(run.err, failure.err);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(taskFiles(platform).size(), failure.taskFileStays ? 1U : 0U);
  // The CLIInbox directory serves as the sign that the store was opened. It is expected even for
  // TextNotUtf8, where encoding the record fails, so the directories are made before the record is
  // encoded.
  EXPECT_EQ(platform.directories.contains(kContainer + "/CLIInbox"), failure.storeTouched)
      << "a take-back leaves the directories the enqueue made";
  EXPECT_TRUE(platform.openDescriptors.empty());
}

// The path that follows is absolute but not tidied: ./sub/../gone.wav is reported as
// /cwd/./sub/../gone.wav.
const std::string kNotFound = "Error: AUDIO_NOT_FOUND\nAudio file not found.\nPath: ";
const std::string kUnreadable = "Error: AUDIO_UNREADABLE\nAudio file cannot be read.\nPath: ";

INSTANTIATE_TEST_SUITE_P(
    Steps, EnqueueFailureTest,
    ::testing::Values(
        Failure{"NothingThere",
                [](auto&) {},
                {"--enqueue-transcription", "--audio", "./sub/../gone.wav", "--language", "en"},
                kNotFound + "/cwd/./sub/../gone.wav\n",
                false},
        Failure{"AbsolutePathKeptAsGiven",
                [](auto&) {},
                {"--enqueue-transcription", "--audio", "/gone.wav", "--language", "en"},
                kNotFound + "/gone.wav\n",
                false},
        Failure{"ADirectory",
                [](auto& p) { p.addDirectory("/cwd/folder.wav"); },
                {"--enqueue-transcription", "--audio", "folder.wav", "--language", "en"},
                kUnreadable + "/cwd/folder.wav\n",
                false},
        Failure{"NotAudio",
                [](auto& p) { p.addFile("/cwd/notes.txt", "text"); },
                {"--enqueue-transcription", "--audio", "notes.txt", "--language", "en"},
                kUnreadable + "/cwd/notes.txt\n",
                false},
        Failure{"TextNotUtf8",
                [](auto&) {},
                {"--enqueue-transcription", "--audio", "clip.wav", "--language", "en\xFF"},
                "Error: TASK_CREATE_FAILED\nCannot encode the task record: \"language\" is not valid UTF-8 text.\n"},
        Failure{"TasksDirectoryRefused",
                [](auto& p) { p.createDirectoryFailures[kTasks] = testing::fakeError(EACCES, "mkdir"); }, enqueue({}),
                "Error: TASK_CREATE_FAILED\nfake failure of mkdir: Permission denied\n"},
        Failure{"NoBundle", [](auto&) {}, enqueue({"--app-bundle", "/nonexistent"}),
                "Error: WORKER_LAUNCH_FAILED\nUnable to locate Bramble.app. Pass --app-bundle <path> or set "
                "BRAMBLE_APP_PATH.\nLooked in:\n  --app-bundle: no .app at or above /nonexistent\n"},
        Failure{"NoWorkerExecutable", [](auto& p) { p.files.erase(kBundle + "/Contents/MacOS/Bramble"); }, enqueue({}),
                "Error: WORKER_LAUNCH_FAILED\nUnable to find the Bramble worker executable inside the app bundle.\n"},
        Failure{"LaunchRefused", [](auto& p) { p.launchError = testing::fakeError(EACCES, "launch"); }, enqueue({}),
                "Error: WORKER_LAUNCH_FAILED\nfake failure of launch: Permission denied\n"},
        // The launch error is what the caller hears, not the take-back's.
        Failure{"TakeBackFails",
                [](auto& p) {
                  p.launchError = testing::fakeError(EACCES, "launch");
                  // firstId() asks a fake of its own, so working out the path here does not use up
                  // an identifier of p.
                  p.removeFailures[kTasks + "/" + firstId() + ".json"] = testing::fakeError(EIO, "remove");
                },
                enqueue({}), "Error: WORKER_LAUNCH_FAILED\nfake failure of launch: Permission denied\n", true, true}),
    [](const auto& info) { return std::string(info.param.name); });

/// Runs out of memory in one platform call.
class ExhaustedPlatform : public FakePlatformServices {
 public:
  // The call must match one of the names passed to exhaust() below; with another name nothing
  // throws and the enqueue would succeed.
  explicit ExhaustedPlatform(std::string call) : call_(std::move(call)) {}
  bool audioFileOpensForReading(const std::string& path) override {
    exhaust("audio");
    return FakePlatformServices::audioFileOpensForReading(path);
  }
  Instant now() override {
    exhaust("now");
    return FakePlatformServices::now();
  }
  bool fileLockIsHeld(const std::string& path) override {
    // Reached once the record is stored, while the worker is being started, so this case also
    // checks that the task file is removed again.
    exhaust("worker lock");
    return FakePlatformServices::fileLockIsHeld(path);
  }

 private:
  void exhaust(std::string_view call) const {
    if (call == call_) throw std::bad_alloc();
  }
  std::string call_;
};

TEST(EnqueueCommandTest, MemoryRunningOutIsReportedAsTheStepUnderWay) {
  struct Row {
    std::string call;
    std::string err;
  };
  const Row rows[] = {
      {"audio", "Error: AUDIO_UNREADABLE\nOut of memory.\n"},
      {"now", "Error: TASK_CREATE_FAILED\nOut of memory.\n"},
      // The stored task is taken back: its identifier was never handed out.
      {"worker lock", "Error: WORKER_LAUNCH_FAILED\nOut of memory.\n"},
  };
  for (const Row& row : rows) {
    ExhaustedPlatform platform(row.call);
    prepare(platform);
    // The same command line in each row: only the call that throws decides which error is
    // reported.
    const ToolRun run = testing::runTool(platform, enqueue({}));
    EXPECT_EQ(run.err, row.err) << row.call;
    EXPECT_EQ(run.status, 1) << row.call;
    EXPECT_EQ(run.out, "") << row.call;
    EXPECT_TRUE(taskFiles(platform).empty()) << row.call;
    EXPECT_TRUE(platform.openDescriptors.empty()) << row.call;
  }
}

}  // namespace
}  // namespace bramble
