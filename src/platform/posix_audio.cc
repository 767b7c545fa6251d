// The audio check: does the file open as decodable audio?
#include <sys/stat.h>

#include "platform/audio_probe.h"
#include "platform/posix_platform_services.h"
#include "platform/audio_headers.h"

namespace bramble {

bool PosixPlatformServices::audioFileOpensForReading(const std::string& path) {
  // Only regular files: a directory is never audio, and a FIFO or device
  // would block the probe or stream without end.
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
  // The decoder library is what the worker decodes with, but loading it costs
  // tens of milliseconds; the tag library answers the common formats for a
  // fraction of that, and the decoder library settles everything it refuses
  // (formats it does not know, content that does not match the extension).
  //
  // WAV and M4A, the most common inputs, need no library at all: their
  // headers tell whether the audio is plain. The tag library does not look
  // at the codec of such files, so one that is not plain goes straight to the
  // decoder library.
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
  return audio_probe::tagLibFindsAudio(path) || audio_probe::decoderOpensAudio(path);
}

}  // namespace bramble
