// Bramble: the transcription worker. The tool starts it with "--worker"
// when it has queued a task and no worker runs; "--list-models" prints the
// speech models the worker would use, with their languages. Both read the
// same settings: the settings file, then the environment.
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/engine/speech_engines.h"
#include "app/queue/worker.h"
#include "app/settings/settings_file.h"
#include "platform/posix_platform_services.h"
#include "store/container.h"

namespace {

/// What `--list-models` says of the settings on standard error: the file it
/// read, what was wrong in it, the environment that took its place.
void describeSettings(const bramble::app::LoadedWorkerSettings& loaded) {
  if (loaded.file.empty()) {
    std::fputs("note: settings: no settings file (neither XDG_CONFIG_HOME nor HOME is set); the defaults\n", stderr);
  } else if (loaded.fileRead) {
    std::fprintf(stderr, "note: settings: %s\n", loaded.file.c_str());
  } else {
    std::fprintf(stderr, "note: settings: no %s; the defaults\n", loaded.file.c_str());
  }
  for (const std::string& warning : loaded.warnings) std::fprintf(stderr, "warning: %s\n", warning.c_str());
  for (const std::string& variable : loaded.environmentOverrides) {
    std::fprintf(stderr, "note: settings: the environment sets %s\n", variable.c_str());
  }
}

}  // namespace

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
  const unsigned cores = std::thread::hardware_concurrency();
  const bramble::app::SettingsLoader loadSettings = [&platform, cores] {
    return bramble::app::loadWorkerSettings(platform, platform, cores);
  };
  if (listModels) {
    // The models of another user's HOME are not this user's to list, as
    // that user's container is not this user's to serve.
    if (!bramble::appGroupContainerURL(platform)) {
      std::fputs("Unable to access the App Group container.\n", stderr);
      return 1;
    }
    const bramble::app::LoadedWorkerSettings loaded = loadSettings();
    describeSettings(loaded);
    std::vector<std::string> notes;
    const auto engines = bramble::app::workerSpeechEngines(bramble::app::engineSettings(loaded.settings), {}, &notes);
    const std::string list = bramble::app::listInstalledModels(*engines);
    for (const std::string& note : notes) std::fprintf(stderr, "note: %s\n", note.c_str());
    return std::fputs(list.c_str(), stdout) < 0 || std::fflush(stdout) != 0 ? 1 : 0;
  }
  return bramble::app::runWorker(
      platform, loadSettings, [](const bramble::app::WorkerSettings& settings, bramble::app::WorkerLog& log) {
        std::vector<std::string> notes;
        auto engines = bramble::app::workerSpeechEngines(
            bramble::app::engineSettings(settings),
            [&log](std::string_view line) { log.write("recogniser: " + std::string(line)); }, &notes);
        for (const std::string& note : notes) log.write(note);
        return engines;
      });
}
