#pragma once

#include "cli/command.h"

namespace bramble {

/// "--list-models [--app-bundle <Bramble.app>]": asks the worker program of
/// the bundle that an enqueue would use ("Bramble --list-models") for the
/// speech models installed for this user, and prints its list as it is: one
/// line per model, "<engine>\t<model>\t<languages>\t<detail>", then
/// "languages:" and every installed language. What the program says on its
/// standard error (why an engine was left out) is passed on.
///
/// WORKER_LAUNCH_FAILED when the bundle, its worker program, or the start of
/// that program fails; MODEL_LIST_FAILED when the program fails, does not
/// answer in time, or prints something that is not such a list.
int runListModels(const CommandContext& context);

}  // namespace bramble
