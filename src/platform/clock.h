#pragma once

#include <memory>

#include "base/instant.h"
#include "base/uuid.h"

namespace bramble {

/// A counting semaphore that starts at zero.
class Semaphore {
 public:
  virtual ~Semaphore() = default;
  /// Adds one; wakes a waiter. Safe to call from any thread.
  virtual void signal() = 0;
  /// Blocks until a signal can be taken or the monotonic clock reaches
  /// `deadline`, whichever comes first. Which of the two happened is not told.
  virtual void waitUntil(MonotonicInstant deadline) = 0;
};

/// Time and what is drawn from it: the wall clock, the monotonic clock,
/// waits on the monotonic clock (semaphores), and new random identifiers.
class Clock {
 public:
  virtual ~Clock() = default;

  /// The wall clock, to a fraction of a second.
  virtual Instant now() = 0;

  /// The monotonic clock.
  virtual MonotonicInstant monotonicNow() = 0;

  /// A new semaphore with the count zero.
  virtual std::shared_ptr<Semaphore> makeSemaphore() = 0;

  /// A new random (version 4) UUID.
  virtual Uuid newUuid() = 0;
};

}  // namespace bramble
