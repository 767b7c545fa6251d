/*
 * Sends each platform call to the fake role that answers it, so that one object can stand in for
 * the whole platform while the state lives in the `FakeMachine` it derives from. File calls take
 * an extra step through the `files_` pointer, which `replaceFileRole` can turn to a layer over
 * `FakeFiles`; the other roles are called directly as members. The audio check has no role and is
 * answered here from the machine's own set. The forwarding functions take no lock themselves and
 * leave that to the role.
 */
#include "support/fake_platform.h"

#include <utility>

namespace bramble::testing {

// The machine is a base class, so it is fully built before the roles are given a reference to this
// object. `files_` is not listed because its initializer in the class points it at `fakeFiles_`,
// which is declared before it.
FakePlatformServices::FakePlatformServices()
    : fakeFiles_(*this),
      locks_(*this),
      clock_(*this),
      thisProcess_(*this),
      otherProcesses_(*this),
      signals_(*this),
      watches_(*this) {}

// This and the other file calls go through `files_`, not `fakeFiles_`; a call that named
// `fakeFiles_` directly would slip past a layer put in by `replaceFileRole`.
bool FakePlatformServices::fileExists(const std::string& path) { return files_->fileExists(path); }
Result<void> FakePlatformServices::createDirectory(const std::string& path) { return files_->createDirectory(path); }
Result<void> FakePlatformServices::syncDirectory(const std::string& path) { return files_->syncDirectory(path); }
Result<void> FakePlatformServices::removeItem(const std::string& path) { return files_->removeItem(path); }
Result<void> FakePlatformServices::removeFile(const std::string& path) { return files_->removeFile(path); }
Result<void> FakePlatformServices::writeFileAtomicallyWithoutSync(const std::string& path, std::string_view bytes) {
  return files_->writeFileAtomicallyWithoutSync(path, bytes);
}
Result<void> FakePlatformServices::writeDocument(const std::string& path, std::string_view bytes) {
  return files_->writeDocument(path, bytes);
}
Result<std::string> FakePlatformServices::readFile(const std::string& path, std::size_t limit) {
  return files_->readFile(path, limit);
}
Result<std::string> FakePlatformServices::readFilePart(const std::string& path, std::uint64_t offset,
                                                       std::size_t limit) {
  return files_->readFilePart(path, offset, limit);
}
Result<FileSystem::OwnedFileContents> FakePlatformServices::readFileOfOwner(const std::string& path,
                                                                            std::size_t limit) {
  return files_->readFileOfOwner(path, limit);
}
Result<void> FakePlatformServices::writeFileAtomically(const std::string& path, std::string_view bytes,
                                                       KeepModificationTime keep) {
  return files_->writeFileAtomically(path, bytes, keep);
}
Result<std::vector<DirectoryEntry>> FakePlatformServices::listDirectory(const std::string& directory) {
  return files_->listDirectory(directory);
}
Result<std::optional<DirectoryEntry>> FakePlatformServices::describeEntry(const std::string& path) {
  return files_->describeEntry(path);
}
std::optional<std::string> FakePlatformServices::homeDirectory() { return files_->homeDirectory(); }
Result<void> FakePlatformServices::createPrivateDirectory(const std::string& path) {
  return files_->createPrivateDirectory(path);
}
Result<void> FakePlatformServices::renameItem(const std::string& from, const std::string& to) {
  return files_->renameItem(from, to);
}
Result<std::unique_ptr<AppendingFile>> FakePlatformServices::openForAppending(const std::string& path) {
  return files_->openForAppending(path);
}
// Lock files bypass `files_`: the locks role makes them in the machine's maps itself, so a layer
// over the files role does not see them appear.
LockResult FakePlatformServices::lockFile(const std::string& path, LockWait wait, LockFileLink link) {
  return locks_.lockFile(path, wait, link);
}
bool FakePlatformServices::fileLockIsHeld(const std::string& path) { return locks_.fileLockIsHeld(path); }
Instant FakePlatformServices::now() { return clock_.now(); }
MonotonicInstant FakePlatformServices::monotonicNow() { return clock_.monotonicNow(); }
std::shared_ptr<Semaphore> FakePlatformServices::makeSemaphore() { return clock_.makeSemaphore(); }
Uuid FakePlatformServices::newUuid() { return clock_.newUuid(); }
std::optional<std::string> FakePlatformServices::environmentValue(const std::string& name) {
  return thisProcess_.environmentValue(name);
}
std::optional<std::string> FakePlatformServices::currentDirectory() { return thisProcess_.currentDirectory(); }
std::optional<std::string> FakePlatformServices::executablePath() { return thisProcess_.executablePath(); }
int FakePlatformServices::processId() { return thisProcess_.processId(); }
int FakePlatformServices::threadId() { return thisProcess_.threadId(); }
std::string FakePlatformServices::hostName() { return thisProcess_.hostName(); }
bool FakePlatformServices::standardErrorIsTerminal() { return thisProcess_.standardErrorIsTerminal(); }
// The role leaves by throwing `FakeMachine::ProcessExit`, which keeps the `[[noreturn]]` promise
// of the declaration without ending the test program.
void FakePlatformServices::exitProcess(int status) { thisProcess_.exitProcess(status); }
std::optional<ProcessFacts> FakePlatformServices::processFacts(int processId) {
  return otherProcesses_.processFacts(processId);
}
std::vector<RunningApplication> FakePlatformServices::runningApplications() {
  return otherProcesses_.runningApplications();
}
std::vector<LockHolder> FakePlatformServices::fileLockHolders(const std::string& path) {
  return otherProcesses_.fileLockHolders(path);
}
// The completion may already have run when this returns: with `launchReports` set, the role calls
// it on the calling thread. Otherwise it is moved on into `pendingCompletions`, for the test to
// call.
void FakePlatformServices::openApplication(const std::string& bundlePath, const std::vector<std::string>& arguments,
                                           LaunchCompletion completion) {
  otherProcesses_.openApplication(bundlePath, arguments, std::move(completion));
}
Result<ProgramOutcome> FakePlatformServices::runProgram(const std::string& program,
                                                        const std::vector<std::string>& arguments,
                                                        MonotonicInstant deadline, std::size_t outputLimit) {
  return otherProcesses_.runProgram(program, arguments, deadline, outputLimit);
}
std::unique_ptr<StopSignals> FakePlatformServices::holdStopSignals() { return signals_.holdStopSignals(); }
void FakePlatformServices::reportCrashesTo(AppendingFile* file, std::string_view what) {
  signals_.reportCrashesTo(file, what);
}
Result<std::unique_ptr<ChangeWatch>> FakePlatformServices::watchForChanges(
    const std::vector<std::string>& directories) {
  return watches_.watchForChanges(directories);
}

// There is no role to take the mutex for this call, so it is taken here. A path counts as audio by
// its presence in `audioFiles` alone; whether `files` holds it too makes no difference.
bool FakePlatformServices::audioFileOpensForReading(const std::string& path) {
  const std::lock_guard hold(mutex);
  return audioFiles.contains(path);
}

}  // namespace bramble::testing
