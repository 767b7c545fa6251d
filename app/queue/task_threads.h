#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/queue/task_queue.h"

namespace bramble::app {

/// The task threads: each takes claimed tasks from a shared queue and runs
/// them with state of its own (its recognisers). Threads are started as the
/// work needs them, up to the limit, and kept for the pool's life.
class TaskThreads {
 public:
  /// Runs one task on the calling thread.
  using TaskBody = std::function<void(const StoredTask&)>;
  /// Called once on each new thread; what it returns runs that thread's
  /// tasks and is destroyed on that thread when the pool ends.
  using ThreadSetup = std::function<TaskBody()>;

  /// `finished` is called on a task thread after each task.
  TaskThreads(unsigned limit, ThreadSetup setup, std::function<void()> finished);
  TaskThreads(const TaskThreads&) = delete;
  TaskThreads& operator=(const TaskThreads&) = delete;
  /// Lets the threads finish the tasks handed over, then joins them.
  ~TaskThreads();

  /// Tasks handed over and not finished yet.
  std::size_t busy();

  void hand(StoredTask task);

  /// The task files of the tasks handed over and not finished yet: those
  /// waiting for a thread and those being run.
  std::vector<std::string> inHand();

 private:
  void serve();

  const unsigned limit_;
  const ThreadSetup setup_;
  const std::function<void()> finished_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<StoredTask> pending_;
  std::vector<std::string> running_;
  std::size_t busy_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace bramble::app
