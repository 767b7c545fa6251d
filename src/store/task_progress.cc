/*
 * Stores the progress of a task as one line of text in its own file in the app group container,
 * and reads it back. A write makes the directory, checks what stands at its path and then replaces
 * the file; a read builds the same path, loads a bounded number of bytes and parses them strictly.
 * Reading turns a failure at any step into "no report", while writing hands the error to the
 * caller.
 */
#include "store/task_progress.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "base/decimal.h"
#include "base/file_path.h"
#include "store/container.h"

namespace bramble {
namespace {

std::optional<double> leadingNumber(std::string_view& text) { return takeDecimal(text); }

}  // namespace

std::string encodeTaskProgress(const TaskProgressReport& progress) {
  char text[64];
  // 3.5 of 60 seconds becomes "3.500 60.000\n".
  std::snprintf(text, sizeof text, "%.3f %.3f\n", progress.doneSeconds, progress.totalSeconds);
  return text;
}

std::optional<TaskProgressReport> decodeTaskProgress(std::string_view text) {
  const auto done = leadingNumber(text);
  // The parse eats `text` from the front, so what is left here must begin with the separating
  // space.
  if (!done || !text.starts_with(' ')) return std::nullopt;
  text.remove_prefix(1);
  const auto total = leadingNumber(text);
  // The line feed may be missing, but nothing else may follow the second number. Done equal to
  // total is accepted: that is a finished task.
  if (!total || (text != "\n" && !text.empty()) || *done > *total) return std::nullopt;
  return TaskProgressReport{*done, *total};
}

namespace {
// A progress file holds two numbers; anything far larger is not one.
constexpr std::size_t kProgressFileSizeLimit = 4096;
}  // namespace

Result<std::string> taskProgressPath(StoreSystem store, const Uuid& id) {
  auto container = appGroupContainerURL(store);
  if (!container) return std::unexpected(std::move(container.error()));
  return path::appendComponent(path::appendComponent(*container, kProgressDirectoryName), id.toString() + ".progress");
}

std::optional<Uuid> taskIdOfProgressFileName(std::string_view name) {
  constexpr std::string_view kExtension = ".progress";
  constexpr std::size_t kUuidLength = 36;
  // A temporary file is judged by the name it was to replace, so it counts for the same task.
  if (const auto target = path::temporaryTarget(name)) name = *target;
  // The exact length, 36 + 9 = 45 characters, guarantees that the substring below is the whole
  // stem.
  if (name.size() != kUuidLength + kExtension.size() || !name.ends_with(kExtension)) return std::nullopt;
  return Uuid::parse(name.substr(0, kUuidLength));
}

Result<void> writeTaskProgress(StoreSystem store, const Uuid& id, const TaskProgressReport& progress) {
  auto directory = ensureContainerDirectory(store, kProgressDirectoryName);
  if (!directory) return std::unexpected(std::move(directory.error()));
  // Never through a symbolic link: it would choose where the report goes.
  auto entry = store.files.describeEntry(*directory);
  if (!entry) return std::unexpected(std::move(entry.error()));
  // A missing entry and one that is not a directory end in the same error.
  if (!*entry || !(*entry)->directory) return std::unexpected(posixError(ENOTDIR, "cannot write into", *directory));
  return store.files.writeFileAtomicallyWithoutSync(path::appendComponent(*directory, id.toString() + ".progress"),
                                                    encodeTaskProgress(progress));
}

std::optional<TaskProgressReport> readTaskProgress(StoreSystem store, const Uuid& id) {
  auto file = taskProgressPath(store, id);
  if (!file) return std::nullopt;
  auto bytes = store.files.readFile(*file, kProgressFileSizeLimit);
  if (!bytes) return std::nullopt;
  return decodeTaskProgress(*bytes);
}

void removeTaskProgress(StoreSystem store, const Uuid& id) {
  auto file = taskProgressPath(store, id);
  if (file && store.files.fileExists(*file)) (void)store.files.removeItem(*file);
}

}  // namespace bramble
