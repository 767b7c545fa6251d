#pragma once

#include <chrono>

namespace bramble {

/// A point in wall-clock time, held to a fraction of a second.
using Instant = std::chrono::system_clock::time_point;

/// A point on the monotonic clock, for deadlines.
using MonotonicInstant = std::chrono::steady_clock::time_point;

}  // namespace bramble
