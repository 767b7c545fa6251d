#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/fake_platform.h"

namespace bramble::testing {

/// What the disk holds after a power loss: the directories, and the files
/// with their content and identity.
struct DiskState {
  std::set<std::string> directories;
  std::map<std::string, std::string> files;
  std::map<std::string, FakePlatformServices::FileStamp> stamps;
  /// Which of the steps that were not yet flushed this state kept, for the
  /// message of a failing check.
  std::string kept;
};

/// The fake platform with a journal of what its file calls did to the disk,
/// step by step as the Linux implementation takes them, so that a test can
/// build every state a power loss could leave behind.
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
class CrashPlatformServices : public FakePlatformServices {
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
    FileStamp stamp;
  };

  /// Takes everything on disk now as durable and starts a new journal.
  void settle();

  /// The steps since `settle`, in order.
  const std::vector<Step>& steps() const { return steps_; }

  /// Every state a power loss right after the first `count` steps could
  /// leave: the settled disk, the flushed steps, and each subset of the
  /// steps that were not flushed. Identical states are given once.
  std::vector<DiskState> statesAfter(std::size_t count) const;

  /// Makes `platform`'s file system `state`, as a machine that starts again
  /// finds it: no lock held, no file open. New files get identities that
  /// none in `state` has.
  static void restore(const DiskState& state, FakePlatformServices& platform);

  /// One line per step, for messages.
  static std::string describe(const Step& step);

  Result<void> createDirectory(const std::string& path) override;
  Result<void> syncDirectory(const std::string& path) override;
  Result<void> removeItem(const std::string& path) override;
  Result<void> removeFile(const std::string& path) override;
  Result<void> writeFileAtomicallyWithoutSync(const std::string& path, std::string_view bytes) override;
  using PlatformServices::writeFileAtomically;
  Result<void> writeFileAtomically(const std::string& path, std::string_view bytes, KeepModificationTime keep) override;
  LockResult lockFile(const std::string& path, LockWait wait, LockFileLink link) override;

 private:
  /// Journals a replacement of `path` that the base has just made.
  void journalReplacement(const std::string& path, std::string_view bytes, bool durable);

  std::vector<Step> steps_;
  DiskState settled_;
  int temporaries_ = 0;
};

}  // namespace bramble::testing
