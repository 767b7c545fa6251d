/*
 * Lays out task records as a text table in two passes: all cells are built first, as a column's
 * width is known only once its longest cell is, and then the rows are padded and joined. Widths
 * count code points, so names outside ASCII still line up.
 */
#include "cli/task_table.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>

#include "base/file_path.h"
#include "base/one_line.h"
#include "model/task_lifecycle.h"

namespace bramble {
namespace {

constexpr std::size_t kColumns = 6;
using Row = std::array<std::string, kColumns>;

/// Characters as a terminal counts them, near enough: code points.
std::size_t width(const std::string& text) {
  // Skips UTF-8 continuation bytes (10xxxxxx): "é" is the two bytes C3 A9 and counts as one.
  return static_cast<std::size_t>(
      std::ranges::count_if(text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string age(Instant created, Instant now) {
  // A creation time later than `now`, as after a clock change, shows as "0s".
  const long long seconds = std::max<long long>(0, std::chrono::floor<std::chrono::seconds>(now - created).count());
  if (seconds < 60) return std::to_string(seconds) + "s";
  if (seconds < 3600) return std::to_string(seconds / 60) + "m";
  // Hours run up to two days: 90000 seconds give "25h", 172800 give "2d".
  if (seconds < 2 * 86400) return std::to_string(seconds / 3600) + "h";
  return std::to_string(seconds / 86400) + "d";
}

std::string share(const std::optional<TaskProgressReport>& progress) {
  // Written as a negation so that a NaN total is refused along with zero and negative ones.
  if (!progress || !(progress->totalSeconds > 0)) return {};
  // Rounded down, so 59.9 of 60 seconds shows "99%" and "100%" appears only when all is done.
  const double percent = std::floor(100 * progress->doneSeconds / progress->totalSeconds);
  return std::to_string(static_cast<int>(std::clamp(percent, 0.0, 100.0))) + "%";
}

}  // namespace

std::string taskTable(const std::vector<CLITaskSnapshot>& tasks, Instant now, const ProgressLookup& progress) {
  if (tasks.empty()) return {};
  std::vector<Row> rows = {{"ID", "STATE", "PROGRESS", "AUDIO", "AGE", "ERROR"}};
  for (const CLITaskSnapshot& task : tasks) {
    // Cells follow the header's order. `progress` is called only for tasks being worked on.
    rows.push_back({task.id.toString().substr(0, 8), std::string(statusText(task.status)),
                    isBeingWorkedOn(task.status) ? share(progress(task.id)) : std::string(),
                    oneLine(path::lastComponent(task.audioPath)), age(task.createdAt, now),
                    oneLine(task.errorCode.value_or(""))});
  }
  std::array<std::size_t, kColumns> widths{};
  for (const Row& row : rows) {
    for (std::size_t column = 0; column < kColumns; ++column)
      widths[column] = std::max(widths[column], width(row[column]));
  }
  std::string text;
  for (const Row& row : rows) {
    std::string line;
    for (std::size_t column = 0; column < kColumns; ++column) {
      line += row[column];
      // Two blanks separate columns: "failed" in a column 9 wide gets 3 + 2. The subtraction
      // cannot wrap, since the width is the column's maximum.
      if (column + 1 < kColumns) line.append(widths[column] - width(row[column]) + 2, ' ');
    }
    while (line.ends_with(' ')) line.pop_back();
    text += line + "\n";
  }
  return text;
}

}  // namespace bramble
