#include <signal.h>

#include <new>

#include "audio/audio_check.h"
#include "cli/dispatch.h"
#include "cli/output.h"
#include "platform/posix_platform_services.h"

int main(int argc, char** argv) {
  // Past a file-size limit a write fails with EFBIG, which the store reports
  // like any other write error and cleans up after; the signal's default
  // action would end the tool silently and leave its temporary behind. A
  // launched worker starts with default signal handling again.
  ::signal(SIGXFSZ, SIG_IGN);
  bramble::StandardStreams output;
  try {
    bramble::Arguments arguments(argv, argv + argc);
    bramble::PosixPlatformServices platform;
    bramble::FileAudioCheck audio;
    return bramble::runBrambleCLI(arguments, platform, audio, output);
  } catch (const std::bad_alloc&) {
    return bramble::reportAllocationFailure(argc, argv, output);
  }
}
