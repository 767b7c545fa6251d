// Bramble: the transcription worker. The tool starts it with "--worker"
// when it has queued a task and no worker runs.
#include <cstdio>
#include <string_view>

#include "app/queue/worker.h"
#include "platform/posix_platform_services.h"

int main(int argc, char** argv) {
  bool worker = false;
  for (int i = 1; i < argc; ++i) worker = worker || std::string_view(argv[i]) == "--worker";
  if (!worker) {
    std::fputs("usage: Bramble --worker\n", stderr);
    return 2;
  }
  bramble::PosixPlatformServices platform;
  return bramble::app::runWorker(platform, bramble::app::workerSettingsFromEnvironment(platform));
}
