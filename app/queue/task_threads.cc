#include "app/queue/task_threads.h"

#include <algorithm>

namespace bramble::app {

TaskThreads::TaskThreads(unsigned limit, ThreadSetup setup, std::function<void()> finished)
    : limit_(limit), setup_(std::move(setup)), finished_(std::move(finished)) {}

TaskThreads::~TaskThreads() {
  {
    const std::lock_guard hold(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

std::size_t TaskThreads::busy() {
  const std::lock_guard hold(mutex_);
  return busy_;
}

std::vector<std::string> TaskThreads::inHand() {
  const std::lock_guard hold(mutex_);
  std::vector<std::string> paths = running_;
  for (const StoredTask& task : pending_) paths.push_back(task.path);
  return paths;
}

void TaskThreads::hand(StoredTask task) {
  {
    const std::lock_guard hold(mutex_);
    pending_.push_back(std::move(task));
    ++busy_;
    // A thread, and with it a recogniser, is added only when every
    // existing one is busy: one task after another stays on the first
    // thread and its loaded model instead of loading a model per thread.
    if (busy_ > threads_.size() && threads_.size() < limit_) threads_.emplace_back([this] { serve(); });
  }
  ready_.notify_one();
}

void TaskThreads::serve() {
  const TaskBody run = setup_();
  for (;;) {
    std::unique_lock hold(mutex_);
    ready_.wait(hold, [this] { return stopping_ || !pending_.empty(); });
    if (pending_.empty()) return;
    StoredTask task = std::move(pending_.front());
    pending_.pop_front();
    running_.push_back(task.path);
    hold.unlock();
    run(task);
    hold.lock();
    running_.erase(std::ranges::find(running_, task.path));
    --busy_;
    hold.unlock();
    finished_();
  }
}

}  // namespace bramble::app
