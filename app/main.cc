// Bramble: the transcription worker. The tool starts it with "--worker"
// when it has queued a task and no worker runs; "--list-models" prints the
// speech models the worker would use, with their languages.
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/engine/speech_engines.h"
#include "app/queue/worker.h"
#include "platform/posix_platform_services.h"

int main(int argc, char** argv) {
  bool worker = false;
  bool listModels = false;
  for (int i = 1; i < argc; ++i) {
    worker = worker || std::string_view(argv[i]) == "--worker";
    listModels = listModels || std::string_view(argv[i]) == "--list-models";
  }
  if (!worker && !listModels) {
    std::fputs("usage: Bramble --worker | Bramble --list-models\n", stderr);
    return 2;
  }
  bramble::PosixPlatformServices platform;
  const bramble::app::WorkerSettings settings = bramble::app::workerSettingsFromEnvironment(platform);
  if (listModels) {
    std::vector<std::string> notes;
    const auto engines = bramble::app::workerSpeechEngines(bramble::app::engineSettings(settings), {}, &notes);
    const std::string list = bramble::app::listInstalledModels(*engines);
    for (const std::string& note : notes) std::fprintf(stderr, "note: %s\n", note.c_str());
    return std::fputs(list.c_str(), stdout) < 0 || std::fflush(stdout) != 0 ? 1 : 0;
  }
  return bramble::app::runWorker(platform, settings, [&settings](bramble::app::WorkerLog& log) {
    std::vector<std::string> notes;
    auto engines = bramble::app::workerSpeechEngines(
        bramble::app::engineSettings(settings),
        [&log](std::string_view line) { log.write("recogniser: " + std::string(line)); }, &notes);
    for (const std::string& note : notes) log.write(note);
    return engines;
  });
}
