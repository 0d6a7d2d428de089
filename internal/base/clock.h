// The clocks the program uses: a monotonic one for deadlines and durations.
#pragma once

#include <chrono>

namespace ironwharf::base {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Duration = std::chrono::nanoseconds;

inline TimePoint Now() { return Clock::now(); }

}  // namespace ironwharf::base
