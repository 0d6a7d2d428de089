/*
 * Tests Stop: one-time firing with the first cause, propagation from parent to child only,
 * deadline timing and nesting, OnStop after firing, dropped registrations, Reset blocking on a
 * running callback, and many waiters released by one cancel.
 */
#include "internal/base/stop.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace ironwharf::base {
namespace {

using namespace std::chrono_literals;

TEST(Stop, CancelRunsCallbacksOnceWithCause) {
  Stop s;
  std::atomic<int> runs{0};
  auto reg = s.OnStop([&] { ++runs; });
  EXPECT_FALSE(s.Stopped());
  EXPECT_FALSE(s.Cause());
  s.Cancel(Error::New("shutting down"));
  // The second Cancel is ignored, so the cause and the run count stay as the first call left them.
  s.Cancel(Error::New("second"));
  EXPECT_TRUE(s.Stopped());
  EXPECT_EQ(s.Cause().Text(), "shutting down");
  EXPECT_EQ(runs.load(), 1);
}

TEST(Stop, CancelWithoutCauseSaysCanceled) {
  Stop s;
  s.Cancel();
  EXPECT_EQ(s.Cause().Text(), "context canceled");
  EXPECT_TRUE(s.Cause().Is(Kind::Canceled));
}

TEST(Stop, ParentFiresChildrenNotTheOtherWay) {
  Stop parent;
  Stop a = parent.Child();
  Stop b = parent.Child();
  // Cancelling one child touches neither its parent nor its sibling.
  a.Cancel();
  EXPECT_TRUE(a.Stopped());
  EXPECT_FALSE(parent.Stopped());
  EXPECT_FALSE(b.Stopped());
  parent.Cancel(Error::New("bye"));
  EXPECT_TRUE(b.Stopped());
  EXPECT_EQ(b.Cause().Text(), "bye");
  // a had already fired, so the parent's later cause does not replace a's own cause.
  EXPECT_EQ(a.Cause().Text(), "context canceled");
}

TEST(Stop, ChildOfStoppedParentIsStopped) {
  Stop parent;
  parent.Cancel();
  // The child's registration on an already fired parent runs at once, so the child comes back
  // stopped.
  EXPECT_TRUE(parent.Child().Stopped());
}

TEST(Stop, DeadlineFiresWithTimeoutCauseAndWakesWaiters) {
  Stop s = Stop().WithTimeout(30ms);
  std::atomic<bool> called{false};
  auto reg = s.OnStop([&] { called = true; });
  EXPECT_TRUE(s.WaitFor(5s));
  // The deadline fires on the timer's thread, which wakes waiters before it runs the
  // callbacks; give it a generous bound to finish them.
  for (auto give_up = Now() + 5s; !called.load() && Now() < give_up;) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(called.load());
  EXPECT_TRUE(s.Cause().Is(Kind::Timeout));
  EXPECT_EQ(s.Cause().Text(), "context deadline exceeded");
}

TEST(Stop, ChildKeepsTheEarlierDeadline) {
  Stop outer = Stop().WithTimeout(1h);
  Stop inner = outer.WithTimeout(10s);
  // wider asks for 2h but keeps the 10s it inherits, so its deadline equals inner's.
  Stop wider = inner.WithTimeout(2h);
  ASSERT_TRUE(inner.Deadline());
  EXPECT_EQ(*wider.Deadline(), *inner.Deadline());
  EXPECT_LT(*inner.Deadline(), *outer.Deadline());
}

TEST(Stop, WaitForReturnsFalseWhenNotStopped) {
  Stop s;
  EXPECT_FALSE(s.WaitFor(10ms));
}

TEST(Stop, OnStopAfterFiringRunsAtOnce) {
  Stop s;
  s.Cancel();
  bool ran = false;
  auto reg = s.OnStop([&] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST(Stop, DroppedRegistrationDoesNotRun) {
  Stop s;
  bool ran = false;
  { auto reg = s.OnStop([&] { ran = true; }); }
  s.Cancel();
  EXPECT_FALSE(ran);
}

TEST(Stop, RegistrationResetWaitsForRunningCallback) {
  Stop s;
  std::atomic<bool> entered{false}, finished{false};
  auto reg = s.OnStop([&] {
    entered = true;
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  std::jthread t([&] { s.Cancel(); });
  while (!entered.load()) std::this_thread::yield();
  // The callback is already taken and running on t's thread, so Reset blocks until the 50ms sleep
  // ends and finished is set.
  reg.Reset();
  EXPECT_TRUE(finished.load());
}

TEST(Stop, ManyThreadsCancelAndWait) {
  Stop root;
  std::vector<std::jthread> threads;
  std::atomic<int> woke{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      Stop c = root.Child();
      // Each child is registered on root, so one Cancel releases all eight.
      c.Wait();
      ++woke;
    });
  }
  std::this_thread::sleep_for(10ms);
  root.Cancel();
  // Clearing the vector joins every thread, so the count read below is final.
  threads.clear();
  EXPECT_EQ(woke.load(), 8);
}

}  // namespace
}  // namespace ironwharf::base
