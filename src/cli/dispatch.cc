#include "cli/dispatch.h"

#include <string_view>

#include "cli/cancel_command.h"
#include "cli/command.h"
#include "cli/enqueue_command.h"
#include "cli/error_codes.h"
#include "cli/export_command.h"
#include "cli/help_text.h"
#include "cli/model_list_command.h"
#include "cli/remove_command.h"
#include "cli/retry_command.h"
#include "cli/status_command.h"
#include "cli/task_list_command.h"
#include "cli/version_command.h"
#include "cli/wait_command.h"
#include "cli/worker_log_command.h"

namespace bramble {
namespace {

/// A command and the argument that asks for it.
struct CommandEntry {
  std::string_view word;
  Command run;
  /// The code reported when memory runs out before the command takes over.
  /// Help has no code of its own, nor had the later commands when this was
  /// settled: theirs is that of a command line that could not be used.
  std::string_view memoryFailureCode = kInvalidArgs;
};

/// Every command, in order of precedence: the first word present anywhere in
/// the list wins, also where it stands as another option's value. Later
/// additions come after the original four words, so that an argument list
/// that holds one of those still does exactly what it always did.
constexpr CommandEntry kCommands[] = {
    {"-h", runHelp},
    {"--help", runHelp},
    {"--enqueue-transcription", runEnqueueTranscription, kTaskCreateFailed},
    {"--task-status", runTaskStatus, kTaskReadFailed},
    {"--version", runVersion},
    {"--list-tasks", runListTasks},
    {"--wait-task", runWaitTask},
    {"--cancel-task", runCancelTask},
    {"--remove-task", runRemoveTask},
    {"--retry-task", runRetryTask},
    {"--export-task", runExportTask},
    {"--worker-log", runWorkerLog},
    {"--list-models", runListModels},
};

constexpr std::string_view kGeneralUsage =
    "Usage: BrambleCLI --enqueue-transcription ... | BrambleCLI --task-status <task-id>\n"
    "Run BrambleCLI --help for details.";

}  // namespace

int runBrambleCLI(const Arguments& arguments, PlatformServices& platform, AudioCheck& audio, CommandOutput& output) {
  for (const CommandEntry& command : kCommands) {
    if (hasArgument(arguments, command.word)) return command.run({arguments, platform, audio, output});
  }
  return reportFailure(output, kInvalidArgs, kGeneralUsage);
}

int reportAllocationFailure(int argc, const char* const* argv, CommandOutput& output) {
  const auto has = [argc, argv](std::string_view text) {
    for (int index = 0; index < argc; ++index) {
      if (argv[index] != nullptr && text == argv[index]) return true;
    }
    return false;
  };
  std::string_view code = kInvalidArgs;
  for (const CommandEntry& command : kCommands) {
    if (has(command.word)) {
      code = command.memoryFailureCode;
      break;
    }
  }
  return reportFailure(output, code, kOutOfMemory);
}

}  // namespace bramble
