// Feeds arbitrary bytes, as a file, to the MP4 (ISO base media) header
// reader, as a damaged or hostile recording handed to an enqueue would.
// Besides crashes, sanitizer reports and slow inputs (box sizes and sibling
// counts are bounded) it stops when the reader passes a file that starts with
// an "ftyp" box on to the other readers, or claims a file that does not.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "audio/audio_headers.h"
#include "support/memory_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace bramble::audio_probe;
  static bramble::fuzz::MemoryFile file;
  const HeaderVerdict verdict = inspectMp4Header(file.hold(data, size));
  const bool isMp4 = size >= 8 && std::memcmp(data + 4, "ftyp", 4) == 0;
  if (isMp4 == (verdict == HeaderVerdict::otherFormat)) {
    std::fprintf(stderr, "mp4_header_fuzzer: a %s file was judged %s\n", isMp4 ? "ftyp" : "non-MP4",
                 verdict == HeaderVerdict::otherFormat ? "another format's" : "an MP4 file");
    std::abort();
  }
  return 0;
}
