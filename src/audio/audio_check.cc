// The audio check: does the file open as decodable audio?
#include "audio/audio_check.h"

#include <sys/stat.h>

#include "audio/audio_headers.h"
#include "audio/audio_probe.h"

namespace bramble {

bool audioFileOpensForReading(const std::string& path) {
  // Only regular files: a directory is never audio, and a FIFO or device
  // would block the probe or stream without end. The readers check again on
  // what they open, so a swap after this look cannot slip one in.
  // A name holding a NUL would be read only up to it: another file.
  if (path.find('\0') != std::string::npos) return false;
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
  // The decoder library settles every file, as the worker decodes with it,
  // but loading it costs tens of milliseconds. WAV and M4A, the most common
  // inputs, need no library at all when their headers show plain audio with
  // sane values; any other verdict of theirs goes to the library.
  for (auto inspect : {audio_probe::inspectWaveHeader, audio_probe::inspectMp4Header}) {
    switch (inspect(path)) {
      case audio_probe::HeaderVerdict::plainAudio:
        return true;
      case audio_probe::HeaderVerdict::needsDecoder:
        return audio_probe::decoderOpensAudio(path);
      case audio_probe::HeaderVerdict::otherFormat:
        break;
    }
  }
  return audio_probe::decoderOpensAudio(path);
}

bool FileAudioCheck::audioFileOpensForReading(const std::string& path) {
  return bramble::audioFileOpensForReading(path);
}

}  // namespace bramble
