/*
 * Tests CallAt's ordering, its no-earlier-than timing, its wake-up for an earlier entry and calls
 * made from inside a function, using a locked log; RoundUp is checked against a table.
 */
#include "internal/base/timer.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ironwharf::base {
namespace {

using namespace std::chrono_literals;

// Collects what the timer ran, with the time it ran at.
struct Log {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, TimePoint>> ran;

  // Each entry appends its name and run time under the lock and wakes WaitFor.
  std::function<void()> Entry(std::string name) {
    return [this, name] {
      std::lock_guard lock(mu);
      ran.emplace_back(name, Now());
      cv.notify_all();
    };
  }
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu);
    // The 30s bound makes a call that never runs fail the test instead of hanging it.
    return cv.wait_for(lock, 30s, [&] { return ran.size() >= n; });
  }
};

TEST(CallAt, RunsEachFunctionNoEarlierThanItsTimeAndInTimeOrder) {
  Log log;
  TimePoint start = Now();
  CallAt(start + 60ms, log.Entry("c"));
  CallAt(start + 20ms, log.Entry("a"));
  CallAt(start + 40ms, log.Entry("b"));
  // A time in the past runs at once, ahead of every future entry.
  CallAt(start - 1s, log.Entry("past"));
  ASSERT_TRUE(log.WaitFor(4));
  std::vector<std::string> order;
  for (auto& [name, at] : log.ran) order.push_back(name);
  EXPECT_EQ(order, (std::vector<std::string>{"past", "a", "b", "c"}));
  // ran[0] is "past", whose run time has no lower bound to check.
  EXPECT_GE(log.ran[1].second, start + 20ms);
  EXPECT_GE(log.ran[2].second, start + 40ms);
  EXPECT_GE(log.ran[3].second, start + 60ms);
}

TEST(CallAt, AnEarlierEntryWakesTheTimerFromALongerWait) {
  Log log;
  TimePoint start = Now();
  // The timer thread sleeps toward this entry, so the next CallAt must wake it for the earlier
  // one.
  CallAt(start + 10min, [] {});  // the timer now sleeps towards this one
  CallAt(start + 5ms, log.Entry("soon"));
  ASSERT_TRUE(log.WaitFor(1));
  EXPECT_LT(log.ran[0].second, start + 10min);
}

TEST(CallAt, AFunctionMaySetAnotherTimer) {
  Log log;
  // The inner CallAt runs on the timer thread while the loop has released its lock.
  CallAt(Now(), [&] { CallAt(Now() + 1ms, log.Entry("second")); });
  ASSERT_TRUE(log.WaitFor(1));
  EXPECT_EQ(log.ran[0].first, "second");
}

TEST(RoundUp, GoesToTheNextWholeStepAndKeepsOneThatIsWhole) {
  const Duration step = 10ms;
  struct Case {
    Duration in, want;
  } cases[] = {
      {0ms, 0ms}, {1ns, 10ms}, {10ms, 10ms}, {10ms + 1ns, 20ms}, {19'999'999ns, 20ms}, {123456ms, 123460ms},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RoundUp(TimePoint(c.in), step), TimePoint(c.want)) << c.in.count();
  }
}

}  // namespace
}  // namespace ironwharf::base
