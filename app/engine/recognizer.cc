#include "app/engine/recognizer.h"

namespace bramble::app {
namespace {

thread_local std::function<void(std::string_view)>* fatalHandler = nullptr;

}  // namespace

FatalErrorGuard::FatalErrorGuard(std::function<void(std::string_view message)> handler)
    : handler_(std::move(handler)), previous_(fatalHandler) {
  fatalHandler = &handler_;
}

FatalErrorGuard::~FatalErrorGuard() { fatalHandler = previous_; }

void reportFatalError(std::string_view message) {
  if (fatalHandler != nullptr && *fatalHandler) (*fatalHandler)(message);
}

}  // namespace bramble::app
