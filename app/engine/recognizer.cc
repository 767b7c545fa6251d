/*
 * Keeps, per thread, a pointer to the handler of the innermost live guard, and hands library
 * messages to one locked sink.
 */
#include "app/engine/recognizer.h"

namespace bramble::app {
namespace {

thread_local std::function<void(std::string_view)>* fatalHandler = nullptr;

}  // namespace

FatalErrorGuard::FatalErrorGuard(std::function<void(std::string_view message)> handler)
    : handler_(std::move(handler)), previous_(fatalHandler) {
  fatalHandler = &handler_;
}

// Guards must end in the reverse order of their making, since each puts back the pointer it found.
FatalErrorGuard::~FatalErrorGuard() { fatalHandler = previous_; }

void LibraryMessages::setSink(std::function<void(std::string_view line)> sink) {
  const std::lock_guard hold(lock_);
  sink_ = std::move(sink);
}

void LibraryMessages::write(std::string_view line) {
  const std::lock_guard hold(lock_);
  // Called under the lock, so a sink that writes here again would deadlock.
  if (sink_) sink_(line);
}

TaskResult<std::optional<std::vector<Segment>>> Recognizer::receive(const KeepGoing& keepGoing) {
  (void)keepGoing;
  return std::unexpected(TaskFailure{failure_code::kRecognitionFailed, "The engine takes no pieces ahead."});
}

void reportFatalError(std::string_view message) {
  if (fatalHandler != nullptr && *fatalHandler) (*fatalHandler)(message);
}

}  // namespace bramble::app
