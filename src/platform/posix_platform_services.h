#pragma once

#include "platform/platform_services.h"

namespace bramble {

/// The Linux implementation of the platform services.
///
/// Home: HOME, when it is absolute and does not belong to another user than
/// the effective one. Applications are bundle directories
/// "<name>.app/Contents/{Info.plist,MacOS/<executable>}".
///
/// Its sources are split by concern: posix_files.cc (files, the home, lock
/// files, appending, time, identity), posix_this_process.cc (environment,
/// working directory, program, ids, host, the terminal, the exit),
/// posix_applications.cc (bundles, running instances, process facts,
/// launching, running a program for its output, semaphore), posix_watch.cc
/// (change watches), posix_signals.cc (stop signals, crash reports).
class PosixPlatformServices final : public PlatformServices {
 public:
  bool fileExists(const std::string& path) override;
  Result<void> createDirectory(const std::string& path) override;
  Result<void> syncDirectory(const std::string& path) override;
  Result<void> removeItem(const std::string& path) override;
  Result<void> removeFile(const std::string& path) override;
  Result<std::string> readFile(const std::string& path, std::size_t limit) override;
  Result<std::string> readFilePart(const std::string& path, std::uint64_t offset, std::size_t limit) override;
  Result<OwnedFileContents> readFileOfOwner(const std::string& path, std::size_t limit) override;
  using PlatformServices::writeFileAtomically;
  Result<void> writeFileAtomically(const std::string& path, std::string_view bytes, KeepModificationTime keep) override;
  Result<std::vector<DirectoryEntry>> listDirectory(const std::string& directory) override;
  Result<std::optional<DirectoryEntry>> describeEntry(const std::string& path) override;
  std::optional<std::string> homeDirectory() override;
  Result<void> createPrivateDirectory(const std::string& path) override;
  Result<void> writeFileAtomicallyWithoutSync(const std::string& path, std::string_view bytes) override;
  Result<void> writeDocument(const std::string& path, std::string_view bytes) override;
  Result<std::unique_ptr<ChangeWatch>> watchForChanges(const std::vector<std::string>& directories) override;
  Result<void> renameItem(const std::string& from, const std::string& to) override;
  Result<std::unique_ptr<AppendingFile>> openForAppending(const std::string& path) override;

  LockResult lockFile(const std::string& path, LockWait wait, LockFileLink link) override;
  bool fileLockIsHeld(const std::string& path) override;
  std::vector<LockHolder> fileLockHolders(const std::string& path) override;

  std::optional<std::string> environmentValue(const std::string& name) override;
  std::optional<std::string> currentDirectory() override;
  std::optional<std::string> executablePath() override;
  std::vector<RunningApplication> runningApplications() override;
  std::optional<ProcessFacts> processFacts(int processId) override;
  int processId() override;
  int threadId() override;
  std::string hostName() override;
  [[noreturn]] void exitProcess(int status) override;
  std::unique_ptr<StopSignals> holdStopSignals() override;
  void reportCrashesTo(AppendingFile* file, std::string_view what) override;
  void openApplication(const std::string& bundlePath, const std::vector<std::string>& arguments,
                       LaunchCompletion completion) override;
  std::shared_ptr<Semaphore> makeSemaphore() override;
  MonotonicInstant monotonicNow() override;
  bool standardErrorIsTerminal() override;
  Result<ProgramOutcome> runProgram(const std::string& program, const std::vector<std::string>& arguments,
                                    MonotonicInstant deadline, std::size_t outputLimit) override;

  Instant now() override;
  Uuid newUuid() override;
};

}  // namespace bramble
