#include "internal/base/wake.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>

namespace ironwharf::base {

namespace {

// The system's wait-on-address calls (a port replaces these two).
void WaitWhileEqual(std::atomic<uint32_t>& word, uint32_t value, TimePoint deadline) {
  timespec ts{};
  timespec* at = nullptr;
  if (deadline != TimePoint{}) {
    // The monotonic clock, which the steady clock reads, counts the same as the kernel's.
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
    if (ns < 0) ns = 0;
    ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    at = &ts;
  }
  // Returns at once when the word no longer holds value; EINTR and timeouts are returns too.
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_BITSET_PRIVATE, value, at, nullptr,
          FUTEX_BITSET_MATCH_ANY);
}

void WakeAll(std::atomic<uint32_t>& word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));

}  // namespace

void Wake::Wait(std::unique_lock<std::mutex>& lock, TimePoint deadline) {
  // The epoch is read under the lock: a change of state after the release comes with a later
  // epoch, so the sleep below returns at once or is woken.
  uint32_t seen = epoch_.load();
  waiters_.fetch_add(1);
  lock.unlock();
  WaitWhileEqual(epoch_, seen, deadline);  // a deadline already past returns at once
  waiters_.fetch_sub(1);
  lock.lock();
}

void Wake::NotifyAll() {
  // Sequentially consistent on both sides: either the waiter sees the new epoch, or this
  // sees the waiter and wakes it.
  epoch_.fetch_add(1);
  if (waiters_.load() > 0) WakeAll(epoch_);
}

}  // namespace ironwharf::base
