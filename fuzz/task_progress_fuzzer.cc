// Feeds arbitrary bytes to the progress-file reader, as a damaged file or one
// from another version would be met by --wait-task. Besides crashes and
// sanitizer reports it stops when an accepted report breaks what the progress
// line relies on (two finite, non-negative numbers, done not past total), or
// when the writer's text for a report does not read back as that report to
// the writer's precision.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "store/task_progress.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "task_progress_fuzzer: %s\n", what);
  std::abort();
}

/// The writer keeps three decimals.
bool closeTo(double written, double original) {
  return std::fabs(written - original) <= 0.0005 + std::fabs(original) * 1e-12;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace bramble;
  const std::optional<TaskProgressReport> report =
      decodeTaskProgress(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!report) return 0;
  const auto [done, total] = *report;
  if (!std::isfinite(done) || !std::isfinite(total) || done < 0 || done > total) fail("an impossible report was read");

  // The worker reports seconds of a recording; far past any recording the
  // fixed-point text would no longer fit the writer's line.
  if (total > 1e12) return 0;
  const std::string text = encodeTaskProgress(*report);
  const std::optional<TaskProgressReport> reread = decodeTaskProgress(text);
  if (!reread) fail("a written report does not read back");
  if (!closeTo(reread->doneSeconds, done) || !closeTo(reread->totalSeconds, total)) {
    fail("a written report reads back as another");
  }
  if (encodeTaskProgress(*reread) != text) fail("a report read back is written differently");
  return 0;
}
