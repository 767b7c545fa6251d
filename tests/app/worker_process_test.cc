#include "app/process/worker_process.h"

#include <gtest/gtest.h>

#include <map>

namespace bramble::app {
namespace {

TEST(WorkerProcess, AWorkerIsAliveOnlyAsALiveProcessOfTheWorkerOnThisHost) {
  const std::map<long, ProcessFacts> processes = {
      {100, {"Bramble", false}},
      {101, {"Bramble", true}},  // ended, not yet reaped
      {102, {"bash", false}},    // the id went to another program
  };
  const ProcessLookUp lookUp = [&processes](long pid) -> std::optional<ProcessFacts> {
    const auto found = processes.find(pid);
    if (found == processes.end()) return std::nullopt;
    return found->second;
  };
  const std::pair<const char*, bool> cases[] = {
      {"here:100", true},  {"elsewhere:100", false},  // cannot be seen from here: the instance lock vouches
      {"here:101", false}, {"here:102", false},      {"here:103", false},  // no such process
      {"here:0", false},   {"here:-100", false},     {"here:100x", false}, {"here:", false}, {"here", false},
      {"", false},         {"a:b:100", false},  // the id is what follows the last colon; the host is "a:b"
  };
  for (const auto& [workerId, alive] : cases) {
    EXPECT_EQ(workerMayBeAlive(workerId, "here", "Bramble", lookUp), alive) << workerId;
  }
  EXPECT_TRUE(workerMayBeAlive("a:b:100", "a:b", "Bramble", lookUp));
}

}  // namespace
}  // namespace bramble::app
