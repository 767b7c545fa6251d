#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/uuid.h"
#include "store/store_system.h"

namespace bramble {

/// The documents the worker writes for a task.
enum class TaskDocument { transcript, summary };

/// The name of a task's document in "CLITranscriptions": "<ID>.<format>" for
/// the transcript, "<ID>-summary.<format>" for the summary, the identifier in
/// upper case.
std::string taskDocumentFileName(const Uuid& id, TaskDocument document, std::string_view format);

/// The file that keeps a succeeded task's timed segments beside its
/// documents: "<ID>.segments.json".
std::string taskSegmentsFileName(const Uuid& id);

/// Every name the worker can give an output of task `id` in
/// "CLITranscriptions": the transcript "<ID>.<format>" and the summary
/// "<ID>-summary.<format>" in each format it writes (txt, md, docx), and the
/// segments file. The identifier in upper case, as the worker writes it.
std::vector<std::string> taskOutputFileNames(const Uuid& id);

/// The task whose output `name` is: one of `taskOutputFileNames`, or the
/// temporary of an atomic write of one. None for any other name.
std::optional<Uuid> taskIdOfOutputFileName(std::string_view name);

/// Removes every output the worker can have made for task `id` from the
/// outputs directory `outputsDirectory`, whatever its record names. A name
/// with nothing there, or with a directory there, is passed over. Errors:
/// the first removal that failed otherwise (the rest are still tried).
[[nodiscard]] Result<void> removeTaskOutputs(StoreSystem store, const std::string& outputsDirectory, const Uuid& id);

/// Removes what the work on task `id` left in the container, its progress
/// file and every output it can have made, once the task ended without
/// success: neither outlives it. Best effort; what stays is swept by the
/// next worker start.
void removeUnfinishedWork(StoreSystem store, const Uuid& id);

}  // namespace bramble
