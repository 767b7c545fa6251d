/*
 * Records each successful change to the fake disk as a list of small steps, and replays subsets of
 * that list to work out what a power loss could leave. The overridden file calls first let the
 * wrapped role do the work and then append their steps, all under the machine's mutex. statesAfter
 * starts from the settled disk, applies the flushed steps and tries each combination of the
 * others. Names and contents are kept apart and joined by inode, so a renamed file can survive
 * without its data.
 */
#include "support/crash_platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <tuple>

#include "base/file_path.h"

namespace bramble::testing {
namespace {

using Kind = CrashFiles::Step::Kind;
using FileStamp = FakeMachine::FileStamp;

/// More steps than this waiting for a flush at once would make too many
/// states to try; no store operation comes near it.
constexpr std::size_t kMostUnflushedSteps = 16;

/// The directory whose entries a step changes; empty for a data step.
std::string directoryOf(const CrashFiles::Step& step) {
  // A rename is filed under its source's directory alone. That is enough because
  // journalReplacement puts the temporary beside its target, so one directory flush covers both
  // names.
  switch (step.kind) {
    case Kind::makeEntry:
    case Kind::rename:
    case Kind::unlink:
    case Kind::makeDirectory:
      return path::removeLastComponent(step.path);
    case Kind::syncDirectory:
      return step.path;
    case Kind::writeData:
    case Kind::syncData:
      return "";
  }
  return "";
}

/// True when a later step of the first `count` flushes what step `index` did.
bool flushedLater(const std::vector<CrashFiles::Step>& steps, std::size_t index, std::size_t count) {
  const CrashFiles::Step& step = steps[index];
  // A flush changes nothing on disk by itself. Calling it durable keeps it out of the
  // combinations, which double with each undecided step.
  if (step.kind == Kind::syncData || step.kind == Kind::syncDirectory) return true;
  // The search stops at count because a flush after the crash point never happened.
  for (std::size_t later = index + 1; later < count; ++later) {
    const CrashFiles::Step& flush = steps[later];
    if (step.kind == Kind::writeData) {
      if (flush.kind == Kind::syncData && flush.inode == step.inode) return true;
    } else if (flush.kind == Kind::syncDirectory && flush.path == directoryOf(step)) {
      return true;
    }
  }
  return false;
}

// The slash check keeps /a/bc from counting as inside /a/b. The size test comes first so that the
// index is in range.
bool isUnder(const std::string& path, const std::string& directory) {
  return path.size() > directory.size() && path.starts_with(directory) && path[directory.size()] == '/';
}

}  // namespace

CrashFiles::CrashFiles(FakeMachine& machine, FileSystem& files) : machine_(machine), files_(files) {
  const std::lock_guard hold(machine_.mutex);
  // Only the creation is journaled, with no flush, so a lock file may be lost until its directory
  // is flushed by a later step.
  machine_.lockFileMade = [this](const std::string& path) {
    const FakeMachine::FileStamp stamp = machine_.stamps[path];
    steps_.push_back({Kind::makeEntry, path, "", stamp.inode, "", stamp});
  };
}

CrashFiles::~CrashFiles() {
  const std::lock_guard hold(machine_.mutex);
  // The callback holds a pointer to this object, so the machine must not keep it once the object
  // is gone.
  machine_.lockFileMade = nullptr;
}

void CrashFiles::settle() {
  const std::lock_guard hold(machine_.mutex);
  settled_ = DiskState{machine_.directories, machine_.files, machine_.stamps, ""};
  steps_.clear();
}

std::vector<DiskState> CrashFiles::statesAfter(std::size_t count) const {
  // A count beyond the journal's end means the whole journal.
  count = std::min(count, steps_.size());
  std::vector<std::size_t> unflushed;
  std::vector<bool> durable(count);
  for (std::size_t i = 0; i < count; ++i) {
    durable[i] = flushedLater(steps_, i, count);
    if (!durable[i]) unflushed.push_back(i);
  }
  if (unflushed.size() > kMostUnflushedSteps) {
    // Sixteen steps already give 65,536 combinations. Steps past the limit stay marked as not
    // durable and so are lost in each state built, while the failure keeps the test from passing.
    ADD_FAILURE() << unflushed.size() << " steps wait for a flush at once; only the first " << kMostUnflushedSteps
                  << " are varied";
    unflushed.resize(kMostUnflushedSteps);
  }

  std::vector<DiskState> states;
  // Each bit stands for one undecided step. Take a durable replacement cut off after its rename,
  // at four steps: the data is flushed, the new entry and the rename are not, giving four masks.
  // Losing both and keeping only the rename come out alike, since there is no temporary to rename,
  // so three states remain. With the directory flush as fifth step there is just one.
  for (std::uint32_t mask = 0; mask < (1U << unflushed.size()); ++mask) {
    std::vector<bool> kept = durable;
    DiskState state;
    for (std::size_t bit = 0; bit < unflushed.size(); ++bit) {
      const bool keep = (mask >> bit & 1U) != 0;
      kept[unflushed[bit]] = keep;
      if (keep) state.kept += (state.kept.empty() ? "" : ", ") + describe(steps_[unflushed[bit]]);
    }
    if (state.kept.empty()) state.kept = "none";

    // Names point at inodes; an inode has its data and identity.
    std::set<std::string> directories = settled_.directories;
    std::map<std::string, std::uint64_t> names;
    std::map<std::uint64_t, std::string> data;
    std::map<std::uint64_t, FileStamp> identity;
    for (const auto& [file, bytes] : settled_.files) {
      const FileStamp stamp = settled_.stamps.contains(file) ? settled_.stamps.at(file) : FileStamp{};
      names[file] = stamp.inode;
      data[stamp.inode] = bytes;
      identity[stamp.inode] = stamp;
    }
    for (std::size_t i = 0; i < count; ++i) {
      if (!kept[i]) continue;
      const Step& step = steps_[i];
      switch (step.kind) {
        case Kind::makeEntry:
          if (!directories.contains(path::removeLastComponent(step.path))) break;
          names[step.path] = step.inode;
          identity[step.inode] = step.stamp;
          // Adds empty content only if the inode has none, so contents already known for it are
          // not wiped. An entry whose data was lost ends up as an empty file.
          data.try_emplace(step.inode, "");
          break;
        case Kind::writeData:
          data[step.inode] = step.bytes;
          break;
        case Kind::rename:
          // If the creation of the temporary was lost there is no name to move, and the target
          // keeps what it had.
          if (const auto from = names.find(step.path); from != names.end()) {
            names[step.to] = from->second;
            names.erase(step.path);
          }
          break;
        case Kind::unlink:
          // The journal does not say whether a file or a directory was removed, so the name is
          // dropped from both; erasing an absent key does nothing.
          names.erase(step.path);
          directories.erase(step.path);
          break;
        case Kind::makeDirectory:
          if (directories.contains(path::removeLastComponent(step.path))) directories.insert(step.path);
          break;
        case Kind::syncData:
        case Kind::syncDirectory:
          break;
      }
    }
    // What lies in a directory that did not survive did not survive either.
    std::erase_if(directories, [&](const std::string& directory) {
      return directory != "/" && !directories.contains(path::removeLastComponent(directory));
    });
    for (const auto& [file, inode] : names) {
      if (!directories.contains(path::removeLastComponent(file))) continue;
      state.files[file] = data[inode];
      state.stamps[file] = identity[inode];
    }
    state.directories = std::move(directories);
    // Inodes are compared as well as contents, so a file replaced by one with equal bytes counts
    // as a different state. Times are ignored, and the first combination found supplies the text
    // in kept.
    const bool seen = std::ranges::any_of(states, [&](const DiskState& other) {
      return std::tie(other.directories, other.files) == std::tie(state.directories, state.files) &&
             std::ranges::equal(other.stamps, state.stamps, [](const auto& a, const auto& b) {
               return a.first == b.first && a.second.inode == b.second.inode;
             });
    });
    if (!seen) states.push_back(std::move(state));
  }
  return states;
}

void CrashFiles::restore(const DiskState& state, FakeMachine& machine) {
  machine.restoreDisk(state.directories, state.files, state.stamps);
}

std::string CrashFiles::describe(const Step& step) {
  const std::string name = path::lastComponent(step.path);
  switch (step.kind) {
    case Kind::makeEntry:
      return "make " + name;
    case Kind::writeData:
      return "write inode " + std::to_string(step.inode);
    case Kind::syncData:
      return "flush inode " + std::to_string(step.inode);
    case Kind::rename:
      return "rename " + name + " to " + path::lastComponent(step.to);
    case Kind::unlink:
      return "unlink " + name;
    case Kind::makeDirectory:
      return "mkdir " + name;
    case Kind::syncDirectory:
      return "flush directory " + name;
  }
  return "?";
}

Result<void> CrashFiles::createDirectory(const std::string& path) {
  const std::lock_guard hold(machine_.mutex);
  // Copied before the call, because afterwards the set no longer tells which components were new.
  const std::set<std::string> before = machine_.directories;
  auto made = files_.createDirectory(path);
  if (!made) return made;
  std::vector<std::string> components;
  // Walks upward to the first component that existed. With only /c there, /c/a/b collects b then
  // a, and the reversal below puts the parent first. An existing directory yields no steps.
  for (std::string current = path; !before.contains(current) && current != "/";
       current = path::removeLastComponent(current)) {
    components.push_back(current);
  }
  std::ranges::reverse(components);
  // Each directory made is flushed into its parent before the next.
  for (const std::string& directory : components) {
    steps_.push_back({Kind::makeDirectory, directory, "", 0, "", {}});
    steps_.push_back({Kind::syncDirectory, path::removeLastComponent(directory), "", 0, "", {}});
  }
  return made;
}

Result<void> CrashFiles::syncDirectory(const std::string& path) {
  const std::lock_guard hold(machine_.mutex);
  auto synced = files_.syncDirectory(path);
  if (synced) steps_.push_back({Kind::syncDirectory, path, "", 0, "", {}});
  return synced;
}

Result<void> CrashFiles::removeItem(const std::string& path) {
  const std::lock_guard hold(machine_.mutex);
  // Looked up before the removal, which makes the machine forget what the path was and what lay
  // under it.
  const bool directory = machine_.directories.contains(path);
  std::vector<std::string> inside;
  if (directory) {
    for (const auto& [file, bytes] : machine_.files) {
      if (isUnder(file, path)) inside.push_back(file);
    }
  }
  auto removed = files_.removeItem(path);
  if (!removed) return removed;
  // One unlink per file, at any depth, lets a crash leave a partly emptied directory.
  // Subdirectories get no step; they vanish in statesAfter along with their parent.
  for (const std::string& file : inside) steps_.push_back({Kind::unlink, file, "", 0, "", {}});
  steps_.push_back({Kind::unlink, path, "", 0, "", {}});
  return removed;
}

Result<void> CrashFiles::removeFile(const std::string& path) {
  const std::lock_guard hold(machine_.mutex);
  auto removed = files_.removeFile(path);
  if (removed) steps_.push_back({Kind::unlink, path, "", 0, "", {}});
  return removed;
}

Result<void> CrashFiles::writeFileAtomicallyWithoutSync(const std::string& path, std::string_view bytes) {
  const std::lock_guard hold(machine_.mutex);
  auto written = files_.writeFileAtomicallyWithoutSync(path, bytes);
  if (written) journalReplacement(path, bytes, /*durable=*/false);
  return written;
}

Result<void> CrashFiles::writeFileAtomically(const std::string& path, std::string_view bytes,
                                             KeepModificationTime keep) {
  const std::lock_guard hold(machine_.mutex);
  auto written = files_.writeFileAtomically(path, bytes, keep);
  if (written) journalReplacement(path, bytes, /*durable=*/true);
  return written;
}

Result<void> CrashFiles::createPrivateDirectory(const std::string& path) {
  // Journaled as any directory made; the mode is no step of its own.
  return createDirectory(path);
}

void CrashFiles::journalReplacement(const std::string& path, std::string_view bytes, bool durable) {
  char suffix[16];
  // The remainder keeps the number at three digits, so the suffix always fits its buffer; the
  // names run from crash001 and repeat after a thousand replacements.
  std::snprintf(suffix, sizeof suffix, "crash%03d", ++temporaries_ % 1000);
  const std::string directory = path::removeLastComponent(path);
  const std::string temporary =
      path::appendComponent(directory, path::temporaryName(path::lastComponent(path), suffix));
  // Read after the real write, so the steps carry the inode the target now has. The caller must
  // therefore have written successfully and still hold the mutex.
  const FakeMachine::FileStamp stamp = machine_.stamps[path];
  steps_.push_back({Kind::makeEntry, temporary, "", stamp.inode, "", stamp});
  steps_.push_back({Kind::writeData, temporary, "", stamp.inode, std::string(bytes), stamp});
  if (durable) steps_.push_back({Kind::syncData, temporary, "", stamp.inode, "", stamp});
  steps_.push_back({Kind::rename, temporary, path, stamp.inode, "", stamp});
  if (durable) steps_.push_back({Kind::syncDirectory, directory, "", 0, "", {}});
}

}  // namespace bramble::testing
