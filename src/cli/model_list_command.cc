#include "cli/model_list_command.h"

#include <algorithm>
#include <chrono>
#include <string>

#include "base/one_line.h"
#include "cli/command_operands.h"
#include "cli/enqueue_command.h"
#include "cli/error_codes.h"
#include "launcher/app_bundle.h"
#include "store/container.h"

namespace bramble {
namespace {

constexpr std::string_view kUsage = "Usage: BrambleCLI --list-models [--app-bundle <Bramble.app>]";
constexpr std::string_view kListArgument = "--list-models";
/// The worker reads the headers of the model files, not their weights, so a
/// list comes in well under a second; a program that takes this long hangs.
constexpr std::chrono::seconds kTimeLimit{30};
/// A list of every model anyone installs is a few kB.
constexpr std::size_t kOutputLimit = 1 << 20;

/// The program's own words on what went wrong, after the caller's line.
std::string withItsMessage(std::string message, std::string_view standardError) {
  while (standardError.ends_with('\n')) standardError.remove_suffix(1);
  if (!standardError.empty()) message += "\n" + std::string(standardError);
  return message;
}

/// "exited with status 0", "was ended by signal 13" or "was stopped at the
/// deadline".
std::string howItEnded(const ProgramOutcome& run) {
  if (run.timedOut) return "was stopped after " + std::to_string(kTimeLimit.count()) + " seconds";
  if (run.exitStatus) return "exited with status " + std::to_string(*run.exitStatus);
  return "was ended by signal " + std::to_string(run.signal);
}

/// The first few hundred bytes of `text`, whole lines where it has them,
/// each shown as `oneLine` shows a line.
std::string startOf(std::string_view text) {
  constexpr std::size_t kShown = 400;
  std::string_view start = text.substr(0, kShown);
  if (const std::size_t end = start.rfind('\n'); end != std::string_view::npos && end > 0) start = start.substr(0, end);
  std::string shown;
  for (std::size_t at = 0; at <= start.size();) {
    const std::size_t end = std::min(start.find('\n', at), start.size());
    shown += oneLine(start.substr(at, end - at)) + "\n";
    at = end + 1;
  }
  shown.pop_back();
  return shown;
}

/// True when `text` ends with the line "languages:..." that closes a list.
bool isModelList(std::string_view text) {
  if (!text.ends_with('\n')) return false;
  text.remove_suffix(1);
  // No line feed before it (npos + 1 == 0): the list's only line.
  return text.substr(text.rfind('\n') + 1).starts_with("languages:");
}

}  // namespace

int runListModels(const CommandContext& context) {
  PlatformServices& platform = context.platform;
  CommandOutput& output = context.output;
  const auto operands = commandOperands(context.arguments, kListArgument, {.withValue = {kAppBundleOption}});
  if (!operands || !operands->empty()) return reportFailure(output, kInvalidArgs, kUsage);
  // The models listed are this user's: as every other command, the tool
  // refuses a HOME that is another user's (root run with a user's HOME),
  // before the worker program would read that user's files.
  if (auto container = appGroupContainerURL(platform); !container) {
    return reportFailure(output, kModelListFailed, container.error().description);
  }

  std::vector<std::string> lookedAt;
  const auto bundle = resolveAppBundle(platform, optionValue(kAppBundleOption, context.arguments), &lookedAt);
  if (!bundle) return reportFailure(output, kWorkerLaunchFailed, bundleNotFoundMessage(lookedAt));
  const auto program = workerExecutableURL(platform, *bundle);
  if (!program) {
    return reportFailure(output, kWorkerLaunchFailed,
                         makeCLIError(CLIErrorCode::workerExecutableNotFound).description + "\nBundle: " + *bundle);
  }

  const auto run =
      platform.runProgram(*program, {std::string(kListArgument)}, platform.monotonicNow() + kTimeLimit, kOutputLimit);
  if (!run) return reportFailure(output, kWorkerLaunchFailed, run.error().description);
  const std::string programLine = "\nProgram: " + *program;
  if (run->outputCut) {
    return reportFailure(output, kModelListFailed,
                         "The worker program wrote more than " + std::to_string(kOutputLimit >> 20) + " MiB and " +
                             howItEnded(*run) + "." + programLine + "\nIt began:\n" +
                             startOf(run->standardOutput.empty() ? run->standardError : run->standardOutput));
  }
  if (run->timedOut) {
    return reportFailure(output, kModelListFailed,
                         "The worker program did not answer within " + std::to_string(kTimeLimit.count()) +
                             " seconds and was stopped." + programLine);
  }
  if (!run->exitStatus) {
    return reportFailure(
        output, kModelListFailed,
        withItsMessage("The worker program was ended by signal " + std::to_string(run->signal) + "." + programLine,
                       run->standardError));
  }
  if (*run->exitStatus != 0) {
    return reportFailure(output, kModelListFailed,
                         withItsMessage("The worker program failed with exit status " +
                                            std::to_string(*run->exitStatus) + "." + programLine,
                                        run->standardError));
  }
  if (!isModelList(run->standardOutput)) {
    return reportFailure(output, kModelListFailed,
                         withItsMessage("The worker program printed no list of models: is it the worker of another "
                                        "version?" +
                                            programLine,
                                        run->standardError));
  }
  output.writeErr(run->standardError);
  return writeResult(output, run->standardOutput);
}

}  // namespace bramble
