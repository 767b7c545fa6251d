// Feeds arbitrary bytes, as a file, to the WAV header reader, as a damaged or
// hostile recording handed to an enqueue would. Besides crashes, sanitizer
// reports and slow inputs (the chunk walk is bounded) it stops when the
// reader passes a RIFF/WAVE file on to the other readers, or claims a file
// that is not one.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "audio/audio_headers.h"
#include "support/memory_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace bramble::audio_probe;
  static bramble::fuzz::MemoryFile file;
  const HeaderVerdict verdict = inspectWaveHeader(file.hold(data, size));
  const bool isWave = size >= 12 && std::memcmp(data, "RIFF", 4) == 0 && std::memcmp(data + 8, "WAVE", 4) == 0;
  if (isWave == (verdict == HeaderVerdict::otherFormat)) {
    std::fprintf(stderr, "wave_header_fuzzer: a %s file was judged %s\n", isWave ? "RIFF/WAVE" : "non-WAVE",
                 verdict == HeaderVerdict::otherFormat ? "another format's" : "a WAVE file");
    std::abort();
  }
  return 0;
}
