// One process-wide thread that runs short functions at chosen times: the deadlines of stop
// signals, delayed starts. The functions run one after another on that thread, so they must
// be quick and must not wait for one another.
#pragma once

#include <functional>

#include "internal/base/clock.h"

namespace ironwharf::base {

// Runs fn on the timer thread once `at` has come (at once when it has passed).
void CallAt(TimePoint at, std::function<void()> fn);

// t rounded up to a whole number of steps on the clock. Calls set for such times share them,
// and the timer wakes once for all that are due together.
TimePoint RoundUp(TimePoint t, Duration step);

}  // namespace ironwharf::base
