// Runs the tool's audio probe once on a file, so a benchmark can time the
// probe apart from the rest of an enqueue: "audio_probe <path>" probes,
// "audio_probe --none" only starts and exits. Exit status 0 when accepted.
#include <string>

#include "audio/audio_check.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string path = argv[1];
  if (path == "--none") return 0;
  return bramble::audioFileOpensForReading(path) ? 0 : 1;
}
