/*
 * Checks the text form of the worker index in both directions: a table of texts goes through
 * decodeWorkerIndex, and lists of IndexedTask go through encodeWorkerIndex and back again. The
 * text is a header line carrying the layout number, then one line per task with a file name, three
 * numbers and a status word. A result of nullopt means the header was not accepted; an empty list
 * means it was, but no entry was kept.
 */
#include "app/queue/worker_index.h"

#include <gtest/gtest.h>

#include <limits>

namespace bramble::app {
namespace {

constexpr const char* kA = "6F9619FF-8B86-D011-B42D-00C04FC964FF.json";
constexpr const char* kB = "0B1C2D3E-4F50-4A6B-8C7D-9E0F1A2B3C4D.json";

TEST(WorkerIndexTest, ReadsTheFinishedTasksOfItsOwnLayoutUpToTheFirstDamagedEntry) {
  using S = CLIAsyncTaskStatus;
  struct Case {
    const char* what;
    std::string text;
    std::optional<std::vector<IndexedTask>> tasks;
  };
  const std::string header = "bramble-worker-index 1\n";
  // An entry that is well formed but has an unfinished or unknown status, such as "Failed" with a
  // capital, is skipped and reading goes on. A malformed one stops it: after "4 x 6" the good
  // third line is not returned either.
  const Case cases[] = {
      {"another layout", "bramble-worker-index 2\n" + std::string(kA) + " 1 2 3 succeeded\n", std::nullopt},
      {"no header", std::string(kA) + " 1 2 3 succeeded\n", std::nullopt},
      {"empty index", header, std::vector<IndexedTask>{}},
      {"finished tasks", header + kA + " 12 1700000000123456789 812 succeeded\n" + kB + " 7 -5 0 cancelled\n",
       std::vector<IndexedTask>{{kA, 12, 1700000000123456789, 812, S::succeeded}, {kB, 7, -5, 0, S::cancelled}}},
      {"unfinished tasks are passed over",
       header + kA + " 1 2 3 running\n" + kA + " 1 2 3 queued\n" + kA + " 1 2 3 summarizing\n" + kA +
           " 1 2 3 Failed\n" + kB + " 4 5 6 failed\n",
       std::vector<IndexedTask>{{kB, 4, 5, 6, S::failed}}},
      {"a damaged entry ends the reading",
       header + kA + " 1 2 3 failed\n" + kB + " 4 x 6 failed\n" + kA + " 7 8 9 succeeded\n",
       std::vector<IndexedTask>{{kA, 1, 2, 3, S::failed}}},
      {"a cut entry is dropped", header + kA + " 1 2 3 failed\n" + kB + " 4 5",
       std::vector<IndexedTask>{{kA, 1, 2, 3, S::failed}}},
      {"a number too large ends the reading", header + kA + " 1 99999999999999999999 3 failed\n",
       std::vector<IndexedTask>{}},
  };
  for (const Case& c : cases) EXPECT_EQ(decodeWorkerIndex(c.text), c.tasks) << c.what;
}

TEST(WorkerIndexTest, WhatIsWrittenReadsBack) {
  // The extremes pin the number types: the first and third are unsigned 64-bit, the second is
  // signed. kA appears twice because repeated names must survive, in order.
  const std::vector<IndexedTask> tasks = {
      {kA, std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::int64_t>::min(), 0,
       CLIAsyncTaskStatus::failed},
      {kB, 0, std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::uint64_t>::max(),
       CLIAsyncTaskStatus::cancelled},
      {kA, 1, 2, 3, CLIAsyncTaskStatus::succeeded},
  };
  EXPECT_EQ(decodeWorkerIndex(encodeWorkerIndex(tasks)), tasks);
  EXPECT_EQ(decodeWorkerIndex(encodeWorkerIndex({})), std::vector<IndexedTask>{});
}

}  // namespace
}  // namespace bramble::app
