#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/audio_check.h"
#include "platform/platform_services.h"
#include "support/fake_machine.h"
#include "support/fake_roles.h"

namespace bramble::testing {

/// The whole fake platform, for code that takes `PlatformServices`: the
/// machine (set up and looked at through its members, as `FakeMachine`
/// tells) and one fake per role over it (`fake_roles.h`), to which each call
/// goes; code that takes only some roles can be handed those fakes instead.
/// It answers the tool's audio check too: the paths in `audioFiles` are
/// audio. A test may override a call here to count or fail it; code handed a
/// role of this platform (a `StoreSystem` made from it, say) meets the
/// override too.
class FakePlatformServices : public FakeMachine, public PlatformServices, public AudioCheck {
 public:
  FakePlatformServices();

  // FileSystem
  bool fileExists(const std::string& path) override;
  Result<void> createDirectory(const std::string& path) override;
  Result<void> syncDirectory(const std::string& path) override;
  Result<void> removeItem(const std::string& path) override;
  Result<void> removeFile(const std::string& path) override;
  Result<void> writeFileAtomicallyWithoutSync(const std::string& path, std::string_view bytes) override;
  Result<void> writeDocument(const std::string& path, std::string_view bytes) override;
  Result<std::string> readFile(const std::string& path, std::size_t limit) override;
  Result<std::string> readFilePart(const std::string& path, std::uint64_t offset, std::size_t limit) override;
  Result<OwnedFileContents> readFileOfOwner(const std::string& path, std::size_t limit) override;
  using PlatformServices::writeFileAtomically;
  Result<void> writeFileAtomically(const std::string& path, std::string_view bytes, KeepModificationTime keep) override;
  Result<std::vector<DirectoryEntry>> listDirectory(const std::string& directory) override;
  Result<std::optional<DirectoryEntry>> describeEntry(const std::string& path) override;
  std::optional<std::string> homeDirectory() override;
  Result<void> createPrivateDirectory(const std::string& path) override;
  Result<void> renameItem(const std::string& from, const std::string& to) override;
  Result<std::unique_ptr<AppendingFile>> openForAppending(const std::string& path) override;
  // FileLocks
  LockResult lockFile(const std::string& path, LockWait wait, LockFileLink link) override;
  bool fileLockIsHeld(const std::string& path) override;
  // Clock
  Instant now() override;
  MonotonicInstant monotonicNow() override;
  std::shared_ptr<Semaphore> makeSemaphore() override;
  Uuid newUuid() override;
  // ThisProcess
  std::optional<std::string> environmentValue(const std::string& name) override;
  std::optional<std::string> currentDirectory() override;
  std::optional<std::string> executablePath() override;
  int processId() override;
  int threadId() override;
  std::string hostName() override;
  bool standardErrorIsTerminal() override;
  [[noreturn]] void exitProcess(int status) override;
  // OtherProcesses
  std::optional<ProcessFacts> processFacts(int processId) override;
  std::vector<RunningApplication> runningApplications() override;
  std::vector<LockHolder> fileLockHolders(const std::string& path) override;
  void openApplication(const std::string& bundlePath, const std::vector<std::string>& arguments,
                       LaunchCompletion completion) override;
  Result<ProgramOutcome> runProgram(const std::string& program, const std::vector<std::string>& arguments,
                                    MonotonicInstant deadline, std::size_t outputLimit) override;
  // ProcessSignals
  std::unique_ptr<StopSignals> holdStopSignals() override;
  void reportCrashesTo(AppendingFile* file, std::string_view what) override;
  // ChangeWatches
  Result<std::unique_ptr<ChangeWatch>> watchForChanges(const std::vector<std::string>& directories) override;

  // AudioCheck
  bool audioFileOpensForReading(const std::string& path) override;

 protected:
  /// Puts `files` in the place of the machine's files role: a layer over
  /// `FakeFiles` (a journal of what reached the disk, say). It must outlive
  /// this platform's use.
  void replaceFileRole(FileSystem& files) { files_ = &files; }
  FakeFiles& fakeFiles() { return fakeFiles_; }

 private:
  FakeFiles fakeFiles_;
  FileSystem* files_ = &fakeFiles_;
  FakeLocks locks_;
  FakeClock clock_;
  FakeThisProcess thisProcess_;
  FakeOtherProcesses otherProcesses_;
  FakeSignals signals_;
  FakeWatches watches_;
};

}  // namespace bramble::testing
