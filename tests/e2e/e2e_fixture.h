#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/process_runner.h"

namespace bramble::testing {

/// Runs the real tool with HOME in a fresh temporary directory.
class ToolTest : public ::testing::Test {
 protected:
  std::string container() const {
    return home.path() + "/Library/Group Containers/group.com.bramble.shared";
  }
  std::string tasksDirectory() const { return container() + "/CLITasks"; }

  RunOptions options() const {
    RunOptions o;
    o.set["HOME"] = home.path();
    o.unset.push_back("BRAMBLE_APP_PATH");
    o.workingDirectory = home.path();
    return o;
  }

  RunResult tool(std::vector<std::string> arguments, RunOptions o) const {
    arguments.insert(arguments.begin(), BRAMBLE_CLI_BINARY);
    return run(arguments, o);
  }
  RunResult tool(std::vector<std::string> arguments) const { return tool(std::move(arguments), options()); }

  TemporaryDirectory home;
};

}  // namespace bramble::testing
