#include "cli/dispatch.h"

#include "cli/enqueue_command.h"
#include "cli/help_text.h"
#include "cli/output.h"
#include "cli/status_command.h"

namespace bramble {

void runBrambleCLI(const Arguments& arguments, PlatformServices& platform) {
  if (hasArgument(arguments, "-h") || hasArgument(arguments, "--help")) printAndExit(helpText());
  if (hasArgument(arguments, "--enqueue-transcription")) runEnqueueTranscription(arguments, platform);
  if (hasArgument(arguments, "--task-status")) runTaskStatus(arguments, platform);
  failAndExit(kInvalidArgs,
              "Usage: BrambleCLI --enqueue-transcription ... | BrambleCLI --task-status <task-id>\n"
              "Run BrambleCLI --help for details.");
}

}  // namespace bramble
