/*
 * Runs scheduled functions on a single thread owned by a lazily built static Timer. Entries sit in
 * a multimap ordered by time; the loop sleeps until the earliest entry is due, runs it without the
 * lock, then looks again. CallAt feeds this queue, and RoundUp computes step-aligned times for
 * callers.
 */
#include "internal/base/timer.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace ironwharf::base {

namespace {

class Timer {
 public:
  static Timer& Get() {
    static Timer timer;
    return timer;
  }
  void Add(TimePoint at, std::function<void()> fn) {
    bool earliest;
    {
      std::lock_guard lock(mu_);
      auto it = queue_.emplace(at, std::move(fn));
      // Only a new earliest entry can shorten the sleep. A multimap places an equal time after the
      // existing ones, so a tie does not notify.
      earliest = it == queue_.begin();
    }
    // A later entry is found when the thread wakes for the earlier ones anyway.
    if (earliest) cv_.notify_one();
  }
  ~Timer() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  Timer() : thread_([this] { Loop(); }) {}
  void Loop() {
    std::unique_lock lock(mu_);
    while (!done_) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto it = queue_.begin();
      // The wait can end early, spuriously or because an earlier entry arrived, so the loop
      // rechecks the head of the queue.
      if (it->first > Now()) {
        cv_.wait_until(lock, it->first);
        continue;
      }
      auto fn = std::move(it->second);
      queue_.erase(it);
      // Unlocking lets fn call CallAt without deadlocking on mu_.
      lock.unlock();
      fn();
      fn = nullptr;  // whatever it holds is released outside the lock
      lock.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::multimap<TimePoint, std::function<void()>> queue_;
  std::thread thread_;
};

}  // namespace

void CallAt(TimePoint at, std::function<void()> fn) { Timer::Get().Add(at, std::move(fn)); }

TimePoint RoundUp(TimePoint t, Duration step) {
  auto since = std::chrono::duration_cast<Duration>(t.time_since_epoch());
  // Ceiling division in Duration ticks. For 10ms+1ns with a 10ms step, (10ms+1ns+10ms-1ns)/10ms =
  // 2, giving 20ms; for exactly 10ms, (20ms-1ns)/10ms = 1, giving 10ms.
  auto steps = (since + step - Duration(1)) / step;
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(steps * step));
}

}  // namespace ironwharf::base
