#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/file_system.h"
#include "support/fake_machine.h"
#include "support/fake_platform.h"

namespace bramble::testing {

/// What the disk holds after a power loss: the directories, and the files
/// with their content and identity.
struct DiskState {
  std::set<std::string> directories;
  std::map<std::string, std::string> files;
  std::map<std::string, FakeMachine::FileStamp> stamps;
  /// Which of the steps that were not yet flushed this state kept, for the
  /// message of a failing check.
  std::string kept;
};

/// A files role with a journal of what its calls did to the disk, step by
/// step as the Linux implementation takes them, so that a test can build
/// every state a power loss could leave behind. It lays itself over the fake
/// files of a machine; a lock call that makes its lock file is journaled
/// through the machine (`FakeMachine::lockFileMade`).
///
/// A durable atomic write is: make a temporary, write its data, flush the
/// data, rename it over the target, flush the directory. One without
/// flushing stops after the rename. A removal unlinks the name; making a
/// directory makes each missing component and flushes it into its parent.
/// What a flush made durable
/// survives a power loss; of the steps after their last flush (a file's
/// data, a directory's entries), any subset may survive, each step applied
/// in its order when what it acts on survived too (a rename of a temporary
/// whose creation was lost is lost with it).
///
/// Everything done before `settle` counts as durable: a test sets up its
/// store, settles, and then runs the operation it crashes.
class CrashFiles final : public FileSystem {
 public:
  struct Step {
    enum class Kind { makeEntry, writeData, syncData, rename, unlink, makeDirectory, syncDirectory };
    Kind kind = Kind::makeEntry;
    /// The entry, directory or renamed temporary.
    std::string path;
    /// A rename's target.
    std::string to;
    std::uint64_t inode = 0;
    std::string bytes;
    FakeMachine::FileStamp stamp;
  };

  /// Journals what `files`, the files role of `machine`, does.
  CrashFiles(FakeMachine& machine, FileSystem& files);
  ~CrashFiles() override;
  CrashFiles(const CrashFiles&) = delete;
  CrashFiles& operator=(const CrashFiles&) = delete;

  /// Takes everything on disk now as durable and starts a new journal.
  void settle();

  /// The steps since `settle`, in order.
  const std::vector<Step>& steps() const { return steps_; }

  /// Every state a power loss right after the first `count` steps could
  /// leave: the settled disk, the flushed steps, and each subset of the
  /// steps that were not flushed. Identical states are given once.
  std::vector<DiskState> statesAfter(std::size_t count) const;

  /// Makes `machine`'s file system `state`, as a machine that starts again
  /// finds it: no lock held, no file open. New files get identities that
  /// none in `state` has.
  static void restore(const DiskState& state, FakeMachine& machine);

  /// One line per step, for messages.
  static std::string describe(const Step& step);

  // Journaled.
  Result<void> createDirectory(const std::string& path) override;
  Result<void> createPrivateDirectory(const std::string& path) override;
  Result<void> syncDirectory(const std::string& path) override;
  Result<void> removeItem(const std::string& path) override;
  Result<void> removeFile(const std::string& path) override;
  Result<void> writeFileAtomicallyWithoutSync(const std::string& path, std::string_view bytes) override;
  using FileSystem::writeFileAtomically;
  Result<void> writeFileAtomically(const std::string& path, std::string_view bytes, KeepModificationTime keep) override;
  // Handed on as they are.
  bool fileExists(const std::string& path) override { return files_.fileExists(path); }
  Result<std::string> readFile(const std::string& path, std::size_t limit) override {
    return files_.readFile(path, limit);
  }
  Result<std::string> readFilePart(const std::string& path, std::uint64_t offset, std::size_t limit) override {
    return files_.readFilePart(path, offset, limit);
  }
  Result<OwnedFileContents> readFileOfOwner(const std::string& path, std::size_t limit) override {
    return files_.readFileOfOwner(path, limit);
  }
  Result<void> writeDocument(const std::string& path, std::string_view bytes) override {
    return files_.writeDocument(path, bytes);
  }
  Result<std::vector<DirectoryEntry>> listDirectory(const std::string& directory) override {
    return files_.listDirectory(directory);
  }
  Result<std::optional<DirectoryEntry>> describeEntry(const std::string& path) override {
    return files_.describeEntry(path);
  }
  std::optional<std::string> homeDirectory() override { return files_.homeDirectory(); }
  Result<void> renameItem(const std::string& from, const std::string& to) override {
    return files_.renameItem(from, to);
  }
  Result<std::unique_ptr<AppendingFile>> openForAppending(const std::string& path) override {
    return files_.openForAppending(path);
  }

 private:
  /// Journals a replacement of `path` that the files role has just made.
  void journalReplacement(const std::string& path, std::string_view bytes, bool durable);

  FakeMachine& machine_;
  FileSystem& files_;
  std::vector<Step> steps_;
  DiskState settled_;
  int temporaries_ = 0;
};

/// The fake platform whose files role is journaled (`CrashFiles`), for code
/// that takes the whole platform.
class CrashPlatformServices : public FakePlatformServices {
 public:
  using Step = CrashFiles::Step;

  CrashPlatformServices() : journal_(*this, fakeFiles()) { replaceFileRole(journal_); }

  void settle() { journal_.settle(); }
  const std::vector<Step>& steps() const { return journal_.steps(); }
  std::vector<DiskState> statesAfter(std::size_t count) const { return journal_.statesAfter(count); }
  static void restore(const DiskState& state, FakeMachine& machine) { CrashFiles::restore(state, machine); }
  static std::string describe(const Step& step) { return CrashFiles::describe(step); }

 private:
  CrashFiles journal_;
};

}  // namespace bramble::testing
