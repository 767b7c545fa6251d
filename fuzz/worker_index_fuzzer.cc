// Feeds arbitrary bytes to the reader of the worker's index of finished
// tasks ("bramble-worker.index"), as a damaged file in the container would be
// met at a worker's start. Besides crashes and sanitizer reports it stops when
// the reader keeps a task that has not ended (the index would hide a queued
// task from the next worker), or when what it read does not survive being
// written and read again.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "app/queue/worker_index.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "worker_index_fuzzer: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace bramble;
  using namespace bramble::app;
  const auto tasks = decodeWorkerIndex(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!tasks) return 0;
  for (const IndexedTask& task : *tasks) {
    if (!hasEnded(task.status)) fail("a task that has not ended was kept");
    if (task.name.empty()) fail("a task without a name was kept");
  }
  const auto reread = decodeWorkerIndex(encodeWorkerIndex(*tasks));
  if (!reread || *reread != *tasks) fail("a written index reads back as another");
  return 0;
}
