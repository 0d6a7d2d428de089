// A condition variable for state that one mutex guards, built on a wake counter rather than
// on the mutex: a woken waiter takes the mutex back uncontended, so neither it nor the thread
// that woke it makes a further system call. Hot hand-offs (a stream's buffer) use it.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "internal/base/clock.h"

namespace ironwharf::base {

class Wake {
 public:
  // Call with `lock` held, in a loop that re-checks the state: releases it, sleeps until a
  // NotifyAll that follows the release (or the deadline; a zero deadline waits without one;
  // a wake may also be spurious), and takes it again.
  void Wait(std::unique_lock<std::mutex>& lock, TimePoint deadline = {});
  // Wakes every waiter. Call after changing the state under the mutex, with or without it held.
  void NotifyAll();

 private:
  std::atomic<uint32_t> epoch_{0};
  std::atomic<uint32_t> waiters_{0};
};

}  // namespace ironwharf::base
