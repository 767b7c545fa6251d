/*
 * Builds the help text from literals and three constants, and prints it. The text is assembled by
 * appending in reading order, and many pieces stop in the middle of a line so that a path can
 * follow. No argument, environment variable or stored task is consulted, so the result is the same
 * on each call.
 */
#include "cli/help_text.h"

#include "launcher/app_bundle.h"
#include "store/container.h"

namespace bramble {

std::string helpText() {
  // The paths shown are fixed on purpose: the text documents where things
  // live in a standard installation, not where they are on this machine.
  const std::string program(kExampleProgramPath);
  // The tilde is printed as it stands, not expanded. The closing slash lets a directory name
  // follow directly, as in this path + "CLIInbox/".
  const std::string container = "~/Library/Group Containers/" + std::string(kAppGroupIdentifier) + "/";
  const std::string application(kDefaultAppLocation);

  std::string text;
  // Ends with an opening quote whose partner starts the piece after the path. Keep the two
  // together when editing: the line comes out as "<program>" --enqueue-transcription and so on,
  // with the path quoted for a shell.
  text += "BrambleCLI \u2014 async transcription gateway\n\nHOW TO RUN:\n  \"";
  text += program;
  // Adjacent literals are joined with nothing between them, so the space that ends the first one
  // is what separates "[--summary]" from "[--app-bundle".
  text +=
      "\" --enqueue-transcription --audio <path> --language <code> [--format txt|md|docx] [--summary] "
      "[--app-bundle <Bramble.app>]\n  \"";
  text += program;
  text += "\" --task-status <task-id>\n\nIMPORTANT \u2014 Shared App Group container:\n  Audio inbox: ";
  text += container;
  text += "CLIInbox/\n  Outputs:     ";
  text += container;
  text += "CLITranscriptions/\n  Tasks:       ";
  text += container;
  text += "CLITasks/\n\nWORKER APP:\n  BrambleCLI launches \"";
  text += application;
  // Starts with the quote that closes the application path. Each source line here ends in its own
  // line feed, since joining the literals adds none.
  text +=
      "\" with the internal --worker argument only when Bramble is not already running.\n"
      "  If BrambleCLI is embedded inside Bramble.app, it auto-detects the enclosing app bundle.\n"
      "  If Bramble.app is elsewhere, pass --app-bundle or set BRAMBLE_APP_PATH.\n";
  // The commands added later follow the original text, which stays exactly
  // as it was for whoever reads it by machine.
  text +=
      "\n"
      "MORE COMMANDS:\n"
      "  --list-tasks [--status <state>[,<state>...]] [--table]\n"
      "                                                  every task as a JSON line (or a table), oldest first\n"
      "  --wait-task <task-id>... [--timeout <seconds>]  wait for the tasks to end, print their records\n"
      "  --cancel-task <task-id>...                      cancel queued or running tasks\n"
      "  --remove-task <task-id>...                      remove ended tasks and their outputs\n"
      "  --retry-task <task-id>...                       queue a failed, cancelled or interrupted task again\n"
      "  --export-task <task-id> --as srt|vtt|txt|md|json [--output <file>]\n"
      "                                                  a finished transcript as subtitles or text\n"
      "  --worker-log [--follow]                         print (and follow) the worker's log\n"
      "  --list-models [--app-bundle <Bramble.app>]      the worker's installed speech models\n"
      "  --version                                       print the version\n"
      "  A <task-id> above may be given by its first 8 or more characters when no other task starts so.\n";
  return text;
}

// The exit status is 1 when standard output does not take the text, so even help can fail.
int runHelp(const CommandContext& context) { return printResult(context.output, helpText()); }

}  // namespace bramble
