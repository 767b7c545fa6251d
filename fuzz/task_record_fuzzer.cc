// Feeds arbitrary bytes to the task-file reader, as a damaged or hostile file
// in the task directory would. Besides crashes and sanitizer reports it stops
// on a broken round trip: a record the reader accepts and the writer can
// write must read back to the same text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "model/task_json.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "task_record_fuzzer: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace bramble;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  const Result<CLITaskSnapshot> decoded = decodeTaskRecord(bytes);
  if (!decoded) {
    if (decoded.error().domain != kTaskRecordErrorDomain ||
        decoded.error().code != static_cast<long>(TaskRecordErrorCode::decodingFailed)) {
      fail("a refused file is not reported as a decoding failure");
    }
    return 0;
  }

  // Both writers refuse the same records (instants before year 0000 or
  // after 9999 once an offset is applied); nothing else may be refused.
  const Result<std::string> fileForm = makeTaskFileEncoder().encode(*decoded);
  const Result<std::string> statusForm = makeStatusLineEncoder().encode(*decoded);
  if (fileForm.has_value() != statusForm.has_value()) fail("the two writers disagree");
  if (!fileForm) {
    if (fileForm.error().code != static_cast<long>(TaskRecordErrorCode::encodingFailed)) {
      fail("a refused record is not reported as an encoding failure");
    }
    return 0;
  }

  const Result<CLITaskSnapshot> reread = decodeTaskRecord(*fileForm);
  if (!reread) fail("a written record does not read back");
  // Written instants drop the fraction of a second, so the record itself
  // may differ; its written form may not.
  const Result<std::string> rewritten = makeTaskFileEncoder().encode(*reread);
  if (!rewritten || *rewritten != *fileForm) fail("a written record reads back as another");
  const Result<CLITaskSnapshot> statusReread = decodeTaskRecord(*statusForm);
  if (!statusReread || *statusReread != *reread) fail("the status line does not read back as the record");
  return 0;
}
