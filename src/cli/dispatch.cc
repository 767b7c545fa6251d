#include "cli/dispatch.h"

#include <string_view>

#include "cli/enqueue_command.h"
#include "cli/help_text.h"
#include "cli/output.h"
#include "cli/status_command.h"
#include "cli/task_commands.h"
#include "cli/wait_command.h"

namespace bramble {

void runBrambleCLI(const Arguments& arguments, PlatformServices& platform) {
  if (hasArgument(arguments, "-h") || hasArgument(arguments, "--help")) printAndExit(helpText());
  if (hasArgument(arguments, "--enqueue-transcription")) runEnqueueTranscription(arguments, platform);
  if (hasArgument(arguments, "--task-status")) runTaskStatus(arguments, platform);
  // Later additions come after the original four words, so that an argument
  // list that holds one of those still does exactly what it always did.
  if (hasArgument(arguments, "--version")) runVersion();
  if (hasArgument(arguments, "--list-tasks")) runListTasks(arguments, platform);
  if (hasArgument(arguments, "--wait-task")) runWaitTask(arguments, platform);
  if (hasArgument(arguments, "--cancel-task")) runCancelTask(arguments, platform);
  if (hasArgument(arguments, "--remove-task")) runRemoveTask(arguments, platform);
  failAndExit(kInvalidArgs,
              "Usage: BrambleCLI --enqueue-transcription ... | BrambleCLI --task-status <task-id>\n"
              "Run BrambleCLI --help for details.");
}

void failForAllocation(int argc, char** argv) {
  const auto has = [argc, argv](std::string_view text) {
    for (int index = 0; index < argc; ++index) {
      if (argv[index] != nullptr && text == argv[index]) return true;
    }
    return false;
  };
  // Help has no error code of its own; its failure is reported like a
  // command line that could not be used.
  std::string_view code = kInvalidArgs;
  if (has("-h") || has("--help")) {
    code = kInvalidArgs;
  } else if (has("--enqueue-transcription")) {
    code = kTaskCreateFailed;
  } else if (has("--task-status")) {
    code = kTaskReadFailed;
  }
  failAndExit(code, kOutOfMemory);
}

}  // namespace bramble
