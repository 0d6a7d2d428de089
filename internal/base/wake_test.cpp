#include "internal/base/wake.h"

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace ironwharf::base {
namespace {

using namespace std::chrono_literals;

// Two threads hand a turn back and forth many times. A lost wake-up leaves one of them asleep
// until its (generous) deadline, which the test counts as a failure.
TEST(Wake, HandOffsBackAndForthLoseNoWakeUp) {
  constexpr int kRounds = 20'000;
  std::mutex mu;
  Wake wake;
  int turn = 0;  // even: the first thread's turn; odd: the second's
  int deadlines_hit = 0;
  auto player = [&](int parity) {
    for (int i = 0; i < kRounds; ++i) {
      std::unique_lock lock(mu);
      while (turn % 2 != parity) {
        TimePoint dl = Now() + 10s;
        wake.Wait(lock, dl);
        if (turn % 2 != parity && Now() >= dl) {
          ++deadlines_hit;
          return;
        }
      }
      ++turn;
      lock.unlock();
      wake.NotifyAll();
    }
  };
  std::jthread a(player, 0), b(player, 1);
  a.join();
  b.join();
  EXPECT_EQ(deadlines_hit, 0);
  EXPECT_EQ(turn, 2 * kRounds);
}

TEST(Wake, NotifyWakesEveryWaiter) {
  std::mutex mu;
  Wake wake;
  bool go = false;
  int woke = 0;
  std::vector<std::jthread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      std::unique_lock lock(mu);
      TimePoint dl = Now() + 30s;
      while (!go && Now() < dl) wake.Wait(lock, dl);
      if (go) ++woke;
    });
  }
  std::this_thread::sleep_for(20ms);  // most likely all asleep by now; correct either way
  {
    std::lock_guard lock(mu);
    go = true;
  }
  wake.NotifyAll();
  for (auto& w : waiters) w.join();
  EXPECT_EQ(woke, 4);
}

TEST(Wake, WaitEndsAtItsDeadlineAndReturnsHoldingTheLock) {
  std::mutex mu;
  Wake wake;
  for (auto offset : {-1ms, 0ms, 30ms}) {
    std::unique_lock lock(mu);
    TimePoint dl = Now() + offset;
    // Without a notify, the wait may only end spuriously or at the deadline.
    while (Now() < dl) wake.Wait(lock, dl);
    EXPECT_TRUE(lock.owns_lock());
  }
}

}  // namespace
}  // namespace ironwharf::base
