#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/change_watches.h"
#include "platform/clock.h"
#include "platform/file_locks.h"
#include "platform/file_system.h"
#include "platform/other_processes.h"
#include "platform/process_signals.h"
#include "platform/this_process.h"
#include "support/fake_machine.h"

namespace bramble::testing {

/// The fake platform, one role at a time, each over the one `FakeMachine`
/// that a test sets up and looks at. Code that takes a role (the store takes
/// files, locks and the clock) can be handed just those; `FakePlatformServices`
/// (`fake_platform.h`) holds them all for code that takes the whole platform.

/// Files of the machine. Task files are touched only under the store lock
/// (`FakeMachine::enforceStoreLock`).
class FakeFiles final : public FileSystem {
 public:
  explicit FakeFiles(FakeMachine& machine) : machine_(machine) {}

  bool fileExists(const std::string& path) override;
  Result<void> createDirectory(const std::string& path) override;
  Result<void> syncDirectory(const std::string& path) override;
  Result<void> removeItem(const std::string& path) override;
  Result<void> removeFile(const std::string& path) override;
  Result<std::string> readFile(const std::string& path, std::size_t limit) override;
  Result<std::string> readFilePart(const std::string& path, std::uint64_t offset, std::size_t limit) override;
  Result<OwnedFileContents> readFileOfOwner(const std::string& path, std::size_t limit) override;
  using FileSystem::writeFileAtomically;
  Result<void> writeFileAtomically(const std::string& path, std::string_view bytes, KeepModificationTime keep) override;
  Result<void> writeDocument(const std::string& path, std::string_view bytes) override;
  Result<void> writeFileAtomicallyWithoutSync(const std::string& path, std::string_view bytes) override;
  Result<std::vector<DirectoryEntry>> listDirectory(const std::string& directory) override;
  Result<std::optional<DirectoryEntry>> describeEntry(const std::string& path) override;
  std::optional<std::string> homeDirectory() override;
  Result<void> createPrivateDirectory(const std::string& path) override;
  Result<void> renameItem(const std::string& from, const std::string& to) override;
  Result<std::unique_ptr<AppendingFile>> openForAppending(const std::string& path) override;

 private:
  /// Both atomic writes: `event` names the call in the machine's log.
  Result<void> write(const std::string& path, std::string_view bytes, const std::string& event, bool keepStamp);

  FakeMachine& machine_;
};

/// Lock files of the machine: a lock call waits while another thread holds
/// the lock, and fails the test where it would wait for ever.
class FakeLocks final : public FileLocks {
 public:
  explicit FakeLocks(FakeMachine& machine) : machine_(machine) {}

  LockResult lockFile(const std::string& path, LockWait wait, LockFileLink link) override;
  bool fileLockIsHeld(const std::string& path) override;

 private:
  FakeMachine& machine_;
};

/// The machine's clocks, which only move when told or when something waits,
/// its semaphores and identifiers (`nextUuids`, then a serial).
class FakeClock final : public Clock {
 public:
  explicit FakeClock(FakeMachine& machine) : machine_(machine) {}

  Instant now() override;
  MonotonicInstant monotonicNow() override;
  std::shared_ptr<Semaphore> makeSemaphore() override;
  Uuid newUuid() override;

 private:
  FakeMachine& machine_;
};

/// The test process as the machine shows it; its exit throws
/// `FakeMachine::ProcessExit`.
class FakeThisProcess final : public ThisProcess {
 public:
  explicit FakeThisProcess(FakeMachine& machine) : machine_(machine) {}

  std::optional<std::string> environmentValue(const std::string& name) override;
  std::optional<std::string> currentDirectory() override;
  std::optional<std::string> executablePath() override;
  int processId() override;
  int threadId() override;
  std::string hostName() override;
  bool standardErrorIsTerminal() override;
  [[noreturn]] void exitProcess(int status) override;

 private:
  FakeMachine& machine_;
};

/// The machine's other processes: facts, applications and launches, lock
/// holders, programs run.
class FakeOtherProcesses final : public OtherProcesses {
 public:
  explicit FakeOtherProcesses(FakeMachine& machine) : machine_(machine) {}

  std::optional<ProcessFacts> processFacts(int processId) override;
  std::vector<RunningApplication> runningApplications() override;
  std::vector<LockHolder> fileLockHolders(const std::string& path) override;
  void openApplication(const std::string& bundlePath, const std::vector<std::string>& arguments,
                       LaunchCompletion completion) override;
  Result<ProgramOutcome> runProgram(const std::string& program, const std::vector<std::string>& arguments,
                                    MonotonicInstant deadline, std::size_t outputLimit) override;

 private:
  FakeMachine& machine_;
};

/// Signals of the machine: a test sends a stop signal with
/// `FakeMachine::sendStopSignal`; crash reports are recorded.
class FakeSignals final : public ProcessSignals {
 public:
  explicit FakeSignals(FakeMachine& machine) : machine_(machine) {}

  std::unique_ptr<StopSignals> holdStopSignals() override;
  void reportCrashesTo(AppendingFile* file, std::string_view what) override;

 private:
  FakeMachine& machine_;
};

/// Change watches that run the machine's scripted steps instead of sleeping.
class FakeWatches final : public ChangeWatches {
 public:
  explicit FakeWatches(FakeMachine& machine) : machine_(machine) {}

  Result<std::unique_ptr<ChangeWatch>> watchForChanges(const std::vector<std::string>& directories) override;

 private:
  FakeMachine& machine_;
};

/// The roles the store takes (files, lock files and the clock) over a
/// machine of their own: for tests of code that is handed those and nothing
/// more, as the store is (`StoreSystem{roles.files, roles.locks, roles.clock}`).
struct FakeStoreRoles {
  FakeMachine machine;
  FakeFiles files{machine};
  FakeLocks locks{machine};
  FakeClock clock{machine};
};

}  // namespace bramble::testing
