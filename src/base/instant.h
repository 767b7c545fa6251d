#pragma once

#include <chrono>

namespace bramble {

/// A point in wall-clock time, held to the microsecond. Microseconds in 64
/// bits span far more than the years 0000 to 9999 that task files can hold.
using Instant = std::chrono::sys_time<std::chrono::microseconds>;

/// A point on the monotonic clock, for deadlines.
using MonotonicInstant = std::chrono::steady_clock::time_point;

}  // namespace bramble
