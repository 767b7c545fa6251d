/*
 * Derives the file names a task's outputs can have, and uses them to recognize and remove those
 * files. `taskOutputFileNames` is the shared source: recognition compares against its list and
 * removal walks it, so neither needs the task's record. A new kind of output has to be added there
 * to be covered by both.
 */
#include "store/task_outputs.h"

#include <array>
#include <cerrno>

#include "base/file_path.h"
#include "model/task_snapshot.h"
#include "store/container.h"
#include "store/task_progress.h"

namespace bramble {
namespace {

constexpr std::string_view kSummaryMark = "-summary";
constexpr std::string_view kSegmentsFileSuffix = ".segments.json";
constexpr std::size_t kUuidLength = 36;

/// The formats the worker writes documents in.
constexpr std::array kDocumentFormats = {CLIOutputFormat::txt, CLIOutputFormat::md, CLIOutputFormat::docx};

}  // namespace

// For the summary in the format "md" this gives the identifier followed by "-summary.md"; for the
// transcript, the identifier followed by ".md".
std::string taskDocumentFileName(const Uuid& id, TaskDocument document, std::string_view format) {
  std::string name = id.toString();
  if (document == TaskDocument::summary) name += kSummaryMark;
  name += '.';
  name += format;
  return name;
}

std::string taskSegmentsFileName(const Uuid& id) { return id.toString() + std::string(kSegmentsFileSuffix); }

// Three formats times two documents, plus the segments file, make seven names.
std::vector<std::string> taskOutputFileNames(const Uuid& id) {
  std::vector<std::string> names;
  for (const CLIOutputFormat format : kDocumentFormats) {
    for (const TaskDocument document : {TaskDocument::transcript, TaskDocument::summary}) {
      names.push_back(taskDocumentFileName(id, document, outputFormatText(format)));
    }
  }
  names.push_back(taskSegmentsFileName(id));
  return names;
}

std::optional<Uuid> taskIdOfOutputFileName(std::string_view name) {
  if (const auto target = path::temporaryTarget(name)) name = *target;
  // Every output name has a suffix after the identifier, so 36 characters or fewer cannot be one.
  if (name.size() <= kUuidLength) return std::nullopt;
  const auto id = Uuid::parse(name.substr(0, kUuidLength));
  if (!id) return std::nullopt;
  // Whole names are compared, so a valid identifier with an unknown ending, or one spelled in
  // another letter case than `toString` writes, is not taken for an output.
  for (const std::string& candidate : taskOutputFileNames(*id)) {
    if (candidate == name) return id;
  }
  return std::nullopt;
}

Result<void> removeTaskOutputs(StoreSystem store, const std::string& outputsDirectory, const Uuid& id) {
  Result<void> outcome;
  for (const std::string& name : taskOutputFileNames(id)) {
    auto removed = store.files.removeFile(path::appendComponent(outputsDirectory, name));
    // The domain is checked as well as the code, since the numbers are errno values only within
    // the POSIX domain.
    if (removed || (removed.error().domain == kPosixErrorDomain &&
                    (removed.error().code == ENOENT || removed.error().code == EISDIR))) {
      continue;
    }
    // Only the first failure is kept, and the loop goes on to the remaining names.
    if (outcome) outcome = std::unexpected(std::move(removed.error()));
  }
  return outcome;
}

void removeUnfinishedWork(StoreSystem store, const Uuid& id) {
  removeTaskProgress(store, id);
  if (auto container = appGroupContainerURL(store)) {
    (void)removeTaskOutputs(store, path::appendComponent(*container, kTranscriptionsDirectoryName), id);
  }
}

}  // namespace bramble
