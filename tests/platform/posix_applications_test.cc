// The Linux application services against real bundles in a temporary
// directory: running instances found through /proc, the
// detached launch, and the semaphore.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/posix_platform_services.h"
#include "support/property_lists.h"
#include "temporary_directory.h"

extern char** environ;

namespace bramble {
namespace {

using testing::TemporaryDirectory;
using testing::writeTestFile;
using testing::xmlPlist;
using namespace std::chrono_literals;

// Generous: the machine is shared and slow; the waits end as soon as the
// awaited thing happens.
constexpr auto kPatience = 20s;

std::optional<std::string> readLink(const std::string& path) {
  std::error_code error;
  const auto target = std::filesystem::read_symlink(path, error);
  if (error) return std::nullopt;
  return target.string();
}

std::optional<std::string> readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

/// Fields of /proc/<pid>/stat after the command name: [0] state, [1] parent,
/// [2] process group, [3] session.
std::vector<std::string> statFields(pid_t process) {
  const auto stat = readText("/proc/" + std::to_string(process) + "/stat");
  if (!stat) return {};
  std::istringstream rest(stat->substr(stat->rfind(')') + 1));
  std::vector<std::string> fields;
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;
}

/// Polls `condition` until it holds or the patience runs out.
template <class Condition>
bool eventually(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::string sleepProgram() {
  for (const char* candidate : {"/usr/bin/sleep", "/bin/sleep"}) {
    if (::access(candidate, X_OK) == 0) return candidate;
  }
  return "";
}

/// A child process that this test owns: killed and reaped at the end.
class ChildProcess {
 public:
  explicit ChildProcess(std::vector<std::string> argv) {
    std::vector<char*> pointers;
    for (std::string& argument : argv) pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    const int error = ::posix_spawn(&pid_, pointers[0], nullptr, nullptr, pointers.data(), environ);
    EXPECT_EQ(error, 0) << "posix_spawn " << argv[0] << ": " << std::strerror(error);
    if (error != 0) pid_ = -1;
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

/// Makes "<directory>/<name>/Contents/{Info.plist,MacOS/...}".
class BundleMaker {
 public:
  explicit BundleMaker(std::string directory) : directory_(std::move(directory)) {}

  std::string bundle(std::string_view name) const { return directory_ + "/" + std::string(name); }
  std::string executable(std::string_view bundleName, std::string_view file) const {
    return bundle(bundleName) + "/Contents/MacOS/" + std::string(file);
  }
  void infoPlist(std::string_view bundleName, std::string_view bytes) const {
    writeTestFile(bundle(bundleName) + "/Contents/Info.plist", bytes);
  }

 private:
  std::string directory_;
};

// --- Launch -------------------------------------------------------------

/// Waits for and hands over the one outcome of a launch.
class LaunchOutcome {
 public:
  LaunchCompletion completion() {
    return [promise = promise_](std::optional<Error> error) { promise->set_value(std::move(error)); };
  }
  /// The reported error, or none; a launch that never reports fails the test.
  std::optional<Error> wait() {
    auto future = promise_->get_future();
    if (future.wait_for(kPatience) != std::future_status::ready) {
      ADD_FAILURE() << "the launch never reported";
      return Error{"timeout", 0, ""};
    }
    return future.get();
  }

 private:
  std::shared_ptr<std::promise<std::optional<Error>>> promise_ = std::make_shared<std::promise<std::optional<Error>>>();
};

/// A shell script that writes its process id, $0 and its arguments (one a
/// line) to `record`, then either ends or turns into `sleep` so that the
/// test can look at the running process from outside. The record appears
/// whole, by rename.
std::string recordingScript(const std::string& record, bool stayAlive) {
  std::string script =
      "#!/bin/sh\n"
      "{ echo \"$$\"; printf '%s\\n' \"$0\" \"$@\"; } > '" +
      record +
      ".partial'\n"
      "mv '" +
      record + ".partial' '" + record + "'\n";
  if (stayAlive) script += "exec sleep 60\n";
  return script;
}

struct LaunchRecord {
  pid_t pid = 0;
  std::vector<std::string> argv;  // $0 and the arguments
};

std::optional<LaunchRecord> awaitRecord(const std::string& record) {
  if (!eventually([&] { return std::filesystem::exists(record); })) return std::nullopt;
  const auto text = readText(record);
  if (!text) return std::nullopt;
  std::istringstream lines(*text);
  LaunchRecord result;
  std::string line;
  if (!std::getline(lines, line)) return std::nullopt;
  result.pid = std::stoi(line);
  while (std::getline(lines, line)) result.argv.push_back(line);
  return result;
}

class OpenApplicationTest : public ::testing::Test {
 protected:
  TemporaryDirectory directory_;
  BundleMaker bundles_{directory_.path()};
  PosixPlatformServices platform_;
};

TEST_F(OpenApplicationTest, WorkerRunsDetachedWithNothingOfTheCallerInherited) {
  const std::string record = directory_.file("record");
  writeTestFile(bundles_.executable("Bramble.app", "Bramble"), recordingScript(record, true), 0755);

  // What a careless launch would pass on: a descriptor without
  // close-on-exec (think of the pipe of the caller's `$(...)`), a blocked
  // signal and an ignored one.
  int leaked[2];
  ASSERT_EQ(::pipe(leaked), 0);
  sigset_t blocked;
  sigset_t previousMask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &previousMask), 0);
  const auto previousHandler = ::signal(SIGUSR2, SIG_IGN);

  LaunchOutcome outcome;
  platform_.openApplication(bundles_.bundle("Bramble.app"), {"--worker"}, outcome.completion());
  const auto error = outcome.wait();

  ::signal(SIGUSR2, previousHandler);
  ::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
  ::close(leaked[0]);
  ::close(leaked[1]);

  EXPECT_EQ(error, std::nullopt);
  const auto launched = awaitRecord(record);
  ASSERT_TRUE(launched) << "the worker never ran";
  const pid_t worker = launched->pid;
  const std::string proc = "/proc/" + std::to_string(worker);
  // The worker is reaped by the platform's launch thread; only kill it here.
  struct Kill {
    pid_t pid;
    ~Kill() { ::kill(pid, SIGKILL); }
  } killAtEnd{worker};

  EXPECT_EQ(launched->argv, (std::vector<std::string>{bundles_.executable("Bramble.app", "Bramble"), "--worker"}));

  // Inspect the process once the script has turned into `sleep` and that is
  // asleep: the shell's handle on the script and the loader's on the
  // libraries are gone by then.
  ASSERT_TRUE(eventually([&] {
    const auto exe = readLink(proc + "/exe");
    const auto fields = statFields(worker);
    return exe && exe->ends_with("/sleep") && !fields.empty() && fields[0] == "S";
  }));

  const auto fields = statFields(worker);
  ASSERT_GE(fields.size(), 4u);
  EXPECT_EQ(fields[3], std::to_string(worker)) << "not the leader of a session of its own";
  EXPECT_NE(std::stoi(fields[3]), ::getsid(0));
  EXPECT_EQ(readLink(proc + "/cwd"), "/");

  std::vector<std::string> descriptors;
  for (const auto& entry : std::filesystem::directory_iterator(proc + "/fd")) {
    descriptors.push_back(entry.path().filename().string() + " -> " + readLink(entry.path().string()).value_or("?"));
  }
  std::ranges::sort(descriptors);
  EXPECT_EQ(descriptors, (std::vector<std::string>{"0 -> /dev/null", "1 -> /dev/null", "2 -> /dev/null"}));

  const auto status = readText(proc + "/status").value_or("");
  const auto signalSet = [&status](std::string_view name) -> std::uint64_t {
    const std::size_t at = status.find("\n" + std::string(name) + ":\t");
    if (at == std::string::npos) return ~std::uint64_t{0};
    return std::stoull(status.substr(at + name.size() + 3, 16), nullptr, 16);
  };
  EXPECT_EQ(signalSet("SigBlk"), 0u);
  // Bit n-1 stands for signal n. Signals 32 and 33 belong to glibc itself,
  // which ignores them in every child it spawns; the others start default.
  EXPECT_EQ(signalSet("SigIgn") & 0xFFFFFFFFull & ~(1ull << 31), 0u) << "ignored: " << std::hex << signalSet("SigIgn");
}

struct ExecutableCase {
  const char* name;
  std::optional<std::string> declaredExecutable;  // CFBundleExecutable, or no Info.plist
  const char* started;                            // file in Contents/MacOS that must run
};

void PrintTo(const ExecutableCase& value, std::ostream* out) { *out << value.name; }

class LaunchedExecutableTest : public ::testing::TestWithParam<ExecutableCase> {};

TEST_P(LaunchedExecutableTest, StartsTheBundlesExecutableWithTheArguments) {
  TemporaryDirectory directory;
  const BundleMaker bundles(directory.path());
  const std::string record = directory.file("record");
  // Every candidate records itself; the record says which one ran.
  for (const char* file : {"Bramble", "Runner"}) {
    writeTestFile(bundles.executable("Bramble.app", file), recordingScript(record, false), 0755);
  }
  writeTestFile(bundles.bundle("Bramble.app") + "/Contents/Escape", recordingScript(record, false), 0755);
  if (GetParam().declaredExecutable) {
    bundles.infoPlist("Bramble.app", xmlPlist({{"CFBundleExecutable", *GetParam().declaredExecutable},
                                               {"CFBundleIdentifier", "org.example.launch"}}));
  }

  PosixPlatformServices platform;
  LaunchOutcome outcome;
  platform.openApplication(bundles.bundle("Bramble.app"), {"--worker"}, outcome.completion());
  EXPECT_EQ(outcome.wait(), std::nullopt);
  const auto launched = awaitRecord(record);
  ASSERT_TRUE(launched) << "nothing ran";
  EXPECT_EQ(launched->argv,
            (std::vector<std::string>{bundles.executable("Bramble.app", GetParam().started), "--worker"}));
}

INSTANTIATE_TEST_SUITE_P(Executables, LaunchedExecutableTest,
                         ::testing::Values(
                             // Without a declared executable the bundle's name without ".app" runs.
                             ExecutableCase{"NoInfoPlist", std::nullopt, "Bramble"},
                             ExecutableCase{"Declared", "Runner", "Runner"},
                             // A declared name that leaves "Contents/MacOS" is not followed.
                             ExecutableCase{"DeclaredOutsideTheBundle", "../Escape", "Bramble"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct LaunchFailureCase {
  const char* name;
  std::optional<mode_t> executableMode;  // none: no executable at all
  int errnum;
  const char* reason;
};

void PrintTo(const LaunchFailureCase& value, std::ostream* out) { *out << value.name; }

class LaunchFailureTest : public ::testing::TestWithParam<LaunchFailureCase> {};

TEST_P(LaunchFailureTest, ExecFailureIsTheLaunchError) {
  TemporaryDirectory directory;
  const BundleMaker bundles(directory.path());
  std::filesystem::create_directories(bundles.bundle("Bramble.app") + "/Contents/MacOS");
  if (GetParam().executableMode) {
    writeTestFile(bundles.executable("Bramble.app", "Bramble"), "#!/bin/sh\nexit 0\n", *GetParam().executableMode);
  }

  PosixPlatformServices platform;
  LaunchOutcome outcome;
  platform.openApplication(bundles.bundle("Bramble.app"), {"--worker"}, outcome.completion());
  const auto error = outcome.wait();

  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain, "POSIX");
  EXPECT_EQ(error->code, GetParam().errnum);
  EXPECT_EQ(error->description,
            "cannot launch application " + bundles.bundle("Bramble.app") + ": " + GetParam().reason);
}

INSTANTIATE_TEST_SUITE_P(Failures, LaunchFailureTest,
                         ::testing::Values(
                             // Even root may not run a file without any execute bit.
                             LaunchFailureCase{"NotExecutable", 0644, EACCES, "Permission denied"},
                             LaunchFailureCase{"Missing", std::nullopt, ENOENT, "No such file or directory"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(OpenApplicationTest, ReturnsBeforeTheLaunchHasBeenCarriedOut) {
  // The completion blocks until the test has seen openApplication return: a
  // launch run on the caller's thread would never get there.
  writeTestFile(bundles_.executable("Bramble.app", "Bramble"), "#!/bin/sh\nexit 0\n", 0755);
  std::promise<void> returned;
  std::shared_future<void> hasReturned = returned.get_future().share();
  LaunchOutcome outcome;
  const LaunchCompletion report = outcome.completion();
  platform_.openApplication(bundles_.bundle("Bramble.app"), {"--worker"},
                            [hasReturned, report](std::optional<Error> error) {
                              hasReturned.wait();
                              report(std::move(error));
                            });
  returned.set_value();
  EXPECT_EQ(outcome.wait(), std::nullopt);
}

// --- Running instances -----------------------------------------------------

class RunningApplicationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sleep_ = sleepProgram();
    if (sleep_.empty()) GTEST_SKIP() << "no sleep program to run inside a bundle";
  }

  /// A bundle whose executable is a copy of `sleep` (a copy, not a link:
  /// the kernel reports a process's executable with links resolved).
  std::string sleepBundle(std::string_view name, std::string_view identifier) {
    bundles_.infoPlist(name,
                       xmlPlist({{"CFBundleExecutable", "Bramble"}, {"CFBundleIdentifier", std::string(identifier)}}));
    const std::string executable = bundles_.executable(name, "Bramble");
    std::filesystem::create_directories(std::filesystem::path(executable).parent_path());
    std::filesystem::copy_file(sleep_, executable);
    std::filesystem::permissions(executable, std::filesystem::perms(0755));
    return executable;
  }

  static std::optional<RunningApplication> find(const std::vector<RunningApplication>& list, pid_t pid) {
    const auto found = std::ranges::find(list, static_cast<int>(pid), &RunningApplication::processId);
    if (found == list.end()) return std::nullopt;
    return *found;
  }

  TemporaryDirectory directory_;
  BundleMaker bundles_{directory_.path()};
  PosixPlatformServices platform_;
  std::string sleep_;
};

TEST_F(RunningApplicationsTest, FindsLiveProcessesOfEveryBundle) {
  // Whatever identifier each declares; one has its extension in capitals.
  const ChildProcess first({sleepBundle("Bramble.app", "org.example.running"), "60"});
  const ChildProcess second({sleepBundle("Copy.APP", "org.example.running"), "60"});
  const ChildProcess other({sleepBundle("Other.app", "org.example.other"), "60"});
  ASSERT_GT(first.pid(), 0);
  ASSERT_GT(second.pid(), 0);
  ASSERT_GT(other.pid(), 0);

  const auto running = platform_.runningApplications();
  for (const pid_t pid : {first.pid(), second.pid(), other.pid()}) {
    const auto found = find(running, pid);
    ASSERT_TRUE(found) << pid;
    EXPECT_FALSE(found->terminated);
  }
  EXPECT_FALSE(find(running, ::getpid())) << "the test program lies in no bundle";
}

TEST_F(RunningApplicationsTest, ZombieIsNeverReportedAsRunning) {
  const ChildProcess ended({sleepBundle("Bramble.app", "org.example.zombie"), "0"});
  ASSERT_GT(ended.pid(), 0);
  ASSERT_TRUE(eventually([&] {
    const auto fields = statFields(ended.pid());
    return !fields.empty() && fields[0] == "Z";
  }));

  // Linux no longer tells a zombie's executable, so it may be left out; if
  // it is listed, then as terminated.
  const auto found = find(platform_.runningApplications(), ended.pid());
  if (found) {
    EXPECT_TRUE(found->terminated);
  }
}

TEST_F(RunningApplicationsTest, EveryProgramOfTheBundleIsListedWithItsBundleAndProgram) {
  // The tool itself may live in the bundle; telling it apart from the
  // application is the caller's judgement, on the facts given here.
  const std::string application = sleepBundle("Bramble.app", "org.example.helper");
  const std::string bundle = std::filesystem::path(application).parent_path().parent_path().parent_path().string();
  const std::string helper = bundle + "/Contents/Helpers/BrambleCLI";
  std::filesystem::create_directories(std::filesystem::path(helper).parent_path());
  std::filesystem::copy_file(sleep_, helper);
  std::filesystem::permissions(helper, std::filesystem::perms(0755));
  const ChildProcess main({application, "60"});
  const ChildProcess tool({helper, "60"});
  ASSERT_GT(main.pid(), 0);
  ASSERT_GT(tool.pid(), 0);

  const auto running = platform_.runningApplications();
  const auto mainFound = find(running, main.pid());
  const auto toolFound = find(running, tool.pid());
  ASSERT_TRUE(mainFound);
  ASSERT_TRUE(toolFound);
  const std::string realBundle = std::filesystem::canonical(bundle).string();
  EXPECT_EQ(mainFound->bundlePath, realBundle);
  EXPECT_EQ(mainFound->executablePath, realBundle + "/Contents/MacOS/Bramble");
  EXPECT_EQ(toolFound->bundlePath, realBundle);
  EXPECT_EQ(toolFound->executablePath, realBundle + "/Contents/Helpers/BrambleCLI");
}

TEST_F(RunningApplicationsTest, EachInstanceComesWithItsUserAndHome) {
  const std::string executable = sleepBundle("Bramble.app", "org.example.home");
  bramble::testing::RunOptions elsewhere;
  elsewhere.set["HOME"] = directory_.file("other-home");
  bramble::testing::ChildProcess other({executable, "60"}, elsewhere);
  // Just after exec the kernel shows no environment yet; wait until it does.
  ASSERT_TRUE(
      eventually([&] { return !testing::readFile("/proc/" + std::to_string(other.pid()) + "/environ").empty(); }));
  bramble::testing::RunOptions homeless;
  homeless.unset.push_back("HOME");
  bramble::testing::ChildProcess without({executable, "60"}, homeless);
  ASSERT_TRUE(
      eventually([&] { return !testing::readFile("/proc/" + std::to_string(without.pid()) + "/environ").empty(); }));

  const auto running = platform_.runningApplications();
  const auto otherFound = find(running, other.pid());
  const auto withoutFound = find(running, without.pid());
  ASSERT_TRUE(otherFound);
  ASSERT_TRUE(withoutFound);
  EXPECT_TRUE(otherFound->sameUser);
  EXPECT_TRUE(otherFound->environmentKnown);
  EXPECT_EQ(otherFound->home, directory_.file("other-home"));
  EXPECT_TRUE(withoutFound->environmentKnown);
  EXPECT_EQ(withoutFound->home, std::nullopt);
}

// --- Process facts and identity ---------------------------------------------

TEST_F(RunningApplicationsTest, ProcessFactsTellTheProgramAndWhetherTheProcessHasEnded) {
  const std::string program = sleepBundle("Bramble.app", "org.example.facts");
  const ChildProcess running({program, "60"});
  ASSERT_GT(running.pid(), 0);
  const auto facts = platform_.processFacts(running.pid());
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->executablePath, std::filesystem::canonical(program).string());
  EXPECT_FALSE(facts->ended);

  // Rebuilt while it runs: the program keeps its path, without the mark
  // the system adds to it.
  std::filesystem::remove(program);
  const auto replaced = platform_.processFacts(running.pid());
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->executablePath, facts->executablePath);

  const ChildProcess ended({sleep_, "0"});
  ASSERT_GT(ended.pid(), 0);
  ASSERT_TRUE(eventually([&] {
    const auto fields = statFields(ended.pid());
    return !fields.empty() && fields[0] == "Z";
  }));
  // Linux may no longer tell a zombie's program; if it does, it has ended.
  const auto zombie = platform_.processFacts(ended.pid());
  if (zombie) {
    EXPECT_TRUE(zombie->ended);
  }

  EXPECT_FALSE(platform_.processFacts(0));
  EXPECT_FALSE(platform_.processFacts(-1));
}

TEST(ProcessIdentity, ThisProcessAndItsThreadsAndHost) {
  PosixPlatformServices platform;
  EXPECT_EQ(platform.processId(), ::getpid());
  const auto self = platform.processFacts(platform.processId());
  ASSERT_TRUE(self);
  EXPECT_EQ(self->executablePath, platform.executablePath());
  EXPECT_FALSE(self->ended);

  int other = 0;
  std::thread([&] { other = platform.threadId(); }).join();
  EXPECT_NE(other, platform.threadId());

  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(platform.hostName(), host[0] == '\0' ? "localhost" : host);
}

TEST(ProcessExit, EndsTheProcessWithTheStatusAndNoExitHandler) {
  const TemporaryDirectory directory;
  static std::string marker;
  marker = directory.file("exit handler ran");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::atexit([] { std::ofstream(marker) << "ran"; });
    PosixPlatformServices().exitProcess(7);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

// --- Semaphore and clock ----------------------------------------------------

class SemaphoreTest : public ::testing::Test {
 protected:
  PosixPlatformServices platform_;
  std::shared_ptr<Semaphore> semaphore_ = platform_.makeSemaphore();
};

TEST_F(SemaphoreTest, SignalBeforeTheWaitIsTakenAtOnce) {
  ASSERT_TRUE(semaphore_);
  semaphore_->signal();
  const auto start = platform_.monotonicNow();
  semaphore_->waitUntil(start + 60s);
  EXPECT_LT(platform_.monotonicNow() - start, 30s);
}

TEST_F(SemaphoreTest, CountsEverySignal) {
  ASSERT_TRUE(semaphore_);
  semaphore_->signal();
  semaphore_->signal();
  const auto start = platform_.monotonicNow();
  semaphore_->waitUntil(start + 60s);
  semaphore_->waitUntil(start + 60s);
  EXPECT_LT(platform_.monotonicNow() - start, 30s);
  // Both signals are spent: the third wait lasts until its deadline.
  const auto deadline = platform_.monotonicNow() + 50ms;
  semaphore_->waitUntil(deadline);
  EXPECT_GE(platform_.monotonicNow(), deadline);
}

TEST_F(SemaphoreTest, WaitEndsAtTheDeadlineWithoutSignal) {
  ASSERT_TRUE(semaphore_);
  const auto deadline = platform_.monotonicNow() + 20ms;
  semaphore_->waitUntil(deadline);
  EXPECT_GE(platform_.monotonicNow(), deadline);
}

TEST_F(SemaphoreTest, SignalFromAnotherThreadWakesTheWaiter) {
  ASSERT_TRUE(semaphore_);
  const auto start = platform_.monotonicNow();
  std::thread signaller([semaphore = semaphore_] {
    std::this_thread::sleep_for(20ms);
    semaphore->signal();
  });
  semaphore_->waitUntil(start + 60s);
  EXPECT_LT(platform_.monotonicNow() - start, 30s);
  signaller.join();
}

}  // namespace
}  // namespace bramble
