/*
 * Prints one version line, joined at compile time from string literals.
 */
#include "cli/version_command.h"

#include "cli/output.h"

namespace bramble {

int runVersion(const CommandContext& context) { return printResult(context.output, "BrambleCLI " BRAMBLE_VERSION); }

}  // namespace bramble
