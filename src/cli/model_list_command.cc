#include "cli/model_list_command.h"

#include <cerrno>
#include <chrono>
#include <string>

#include "cli/enqueue_command.h"
#include "cli/error_codes.h"
#include "cli/task_id_list.h"
#include "launcher/app_bundle.h"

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
  if (!run) {
    const bool tooMuch = run.error().domain == kPosixErrorDomain && run.error().code == EFBIG;
    return reportFailure(output, tooMuch ? kModelListFailed : kWorkerLaunchFailed, run.error().description);
  }
  const std::string programLine = "\nProgram: " + *program;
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
