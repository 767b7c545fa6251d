#pragma once

#include <signal.h>

namespace bramble {

/// "SIGTERM", "SIGSEGV", ...: the name of a signal that asks the process to
/// stop or reports a crash, or nullptr for any other. Safe in a signal
/// handler.
constexpr const char* knownSignalName(int signal) {
  switch (signal) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    case SIGHUP:
      return "SIGHUP";
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGFPE:
      return "SIGFPE";
    case SIGILL:
      return "SIGILL";
    case SIGABRT:
      return "SIGABRT";
    default:
      return nullptr;
  }
}

}  // namespace bramble
