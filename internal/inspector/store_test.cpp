/*
 * Exercises the store directly with exchanges built by Ex instead of recorded ones. It checks
 * eviction by count and by weight, replacement of an exchange by id, delivery of summaries to
 * subscriber queues, the replayer, the tunnel list and the summary queue's timed wait. One test
 * runs writers, readers and subscribers at once, then checks the bookkeeping. The last one checks
 * that memory let go by eviction also leaves the process. Each weight is the kept body bytes plus
 * 2048.
 */
#include "internal/inspector/store.h"

#include <atomic>
#include <fstream>
#include <random>
#include <thread>

#include <gtest/gtest.h>

namespace ironwharf::inspector {
namespace {

using namespace std::chrono_literals;

// The url is "/" plus the id, and a done exchange gets status 200. Each kept size fills its body
// with that many bytes, reports the same size and is not truncated, so it adds exactly that count
// to the weight.
std::shared_ptr<const Exchange> Ex(const std::string& id, bool done = false, size_t req_kept = 0,
                                   size_t resp_kept = 0) {
  auto ex = std::make_shared<Exchange>();
  ex->id = id;
  ex->tunnel = "web";
  ex->method = "GET";
  ex->url = "/" + id;
  ex->done = done;
  ex->status = done ? 200 : 0;
  if (req_kept) ex->request_body = Body{std::string(req_kept, 'q'), static_cast<int64_t>(req_kept), false};
  if (resp_kept) ex->response_body = Body{std::string(resp_kept, 'r'), static_cast<int64_t>(resp_kept), false};
  return ex;
}

// Ids in List order, newest first.
std::vector<std::string> Ids(const Store& s) {
  std::vector<std::string> out;
  for (const auto& sum : s.List()) out.push_back(sum.id);
  return out;
}

// Pops without waiting until the queue is empty.
std::vector<Summary> Drain(SummaryQueue& q) {
  std::vector<Summary> out;
  while (auto s = q.TryPop()) out.push_back(*s);
  return out;
}

TEST(Store, EmptyStore) {
  auto s = NewStore(1000, 64 << 20);
  EXPECT_TRUE(s->List().empty());
  EXPECT_EQ(s->Get("0000000000000000"), nullptr);
  EXPECT_TRUE(s->Tunnels().empty());
  EXPECT_EQ(s->Bytes(), 0);
}

// An empty exchange weighs 2048, and each body adds the length of its kept data, not its reported
// size: reported 5000 with 10 kept counts as 10.
TEST(Store, WeightCountsKeptBytesNotSizes) {
  Exchange ex;
  EXPECT_EQ(Weight(ex), 2048);
  ex.request_body = Body{std::string(10, 'a'), 5000, true};
  ex.response_body = Body{std::string(kBodyCap, 'b'), kBodyCap, false};
  EXPECT_EQ(Weight(ex), 10 + kBodyCap + 2048);
}

// 1001 puts into room for 1000 evict only the first, "0"; 1000 empty exchanges weigh 1000 × 2048 =
// 2,048,000.
TEST(Store, CountLimitEvictsOldest) {
  auto s = NewStore(1000, int64_t{1} << 40);
  for (int i = 0; i < 1001; ++i) s->put(Ex(std::to_string(i)));
  EXPECT_EQ(s->Count(), 1000u);
  EXPECT_EQ(s->Get("0"), nullptr);
  ASSERT_NE(s->Get("1"), nullptr);
  auto list = s->List();
  EXPECT_EQ(list.front().id, "1000");
  EXPECT_EQ(list.back().id, "1");
  EXPECT_EQ(s->Bytes(), 1000 * 2048);
}

TEST(Store, DoneVersionReplacesInPlace) {
  auto s = NewStore(10, int64_t{1} << 40);
  s->put(Ex("a"));
  s->put(Ex("b"));
  s->put(Ex("c"));
  auto old_a = s->Get("a");
  // The finished a keeps the slot of its first insertion, so the order stays c, b, a; its 100 +
  // 300 body bytes raise the total to 3 × 2048 + 400.
  s->put(Ex("a", true, 100, 300));
  EXPECT_EQ(Ids(*s), (std::vector<std::string>{"c", "b", "a"}));
  EXPECT_EQ(s->Count(), 3u);
  EXPECT_EQ(s->Bytes(), 3 * 2048 + 400);
  auto a = s->Get("a");
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(a->done);
  // A reader of the replaced version still holds it, unchanged.
  EXPECT_FALSE(old_a->done);
  EXPECT_NE(old_a.get(), a.get());
}

// Once evicted, an id is unknown, so the finished a is inserted anew with the next sequence
// number. It lists first, and the count limit of 2 then evicts b.
TEST(Store, ExchangeEvictedInFlightComesBackAsNewest) {
  auto s = NewStore(2, int64_t{1} << 40);
  s->put(Ex("a"));
  s->put(Ex("b"));
  s->put(Ex("c"));  // evicts a while in flight
  ASSERT_EQ(s->Get("a"), nullptr);
  s->put(Ex("a", true));
  EXPECT_EQ(Ids(*s), (std::vector<std::string>{"a", "c"}));
  EXPECT_TRUE(s->Get("a")->done);
}

TEST(Store, ClearKeepsTunnelsReplayerAndSubscribersAndInFlightReturn) {
  auto s = NewStore(10, int64_t{1} << 40);
  s->SetTunnels({Tunnel{"web", "https://web.example.test", "http://localhost:3000", false}});
  std::atomic<int> replays{0};
  s->SetReplayer([&](std::shared_ptr<const Exchange>) {
    ++replays;
    return base::Error();
  });
  // Clear empties the items, the id index and the weight only. The queue holds the two summaries
  // offered before Clear, and the finished a put afterwards is a fresh insertion whose summary is
  // the third.
  auto sub = s->Subscribe();
  s->put(Ex("a"));
  s->put(Ex("b", true));
  s->Clear();
  EXPECT_TRUE(s->List().empty());
  EXPECT_EQ(s->Bytes(), 0);
  EXPECT_EQ(sub.queue->Size(), 2u);  // Clear itself sends nothing
  s->put(Ex("a", true, 5));
  EXPECT_EQ(Ids(*s), (std::vector<std::string>{"a"}));
  EXPECT_EQ(s->Bytes(), 2048 + 5);
  EXPECT_EQ(s->Tunnels().size(), 1u);
  // An empty Error converts to false, so this asserts the replayer ran and succeeded.
  EXPECT_FALSE(s->Replay(s->Get("a")));
  EXPECT_EQ(replays.load(), 1);
  auto got = Drain(*sub.queue);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].id, "a");
  EXPECT_TRUE(got[2].done);
}

TEST(Store, ByteBudgetEvictsOldestFirst) {
  // Room for two exchanges of 2048 + 1000 bytes, not three.
  auto s = NewStore(100, 2 * (2048 + 1000) + 10);
  s->put(Ex("a", true, 1000));
  s->put(Ex("b", true, 1000));
  EXPECT_EQ(s->Count(), 2u);
  s->put(Ex("c", true, 1000));
  EXPECT_EQ(Ids(*s), (std::vector<std::string>{"c", "b"}));
  EXPECT_EQ(s->Bytes(), 2 * (2048 + 1000));
  // Small exchanges fit where one large one stood.
  s->put(Ex("d"));
  EXPECT_EQ(Ids(*s), (std::vector<std::string>{"d", "c"}));
}

TEST(Store, ByteBudgetNeverRemovesTheLastExchange) {
  // Eviction stops at one item, so a stays alone at 7048; putting b then evicts a, leaving 2048.
  auto s = NewStore(100, 1000);  // smaller than any exchange's weight
  s->put(Ex("a", true, 5000));
  EXPECT_EQ(Ids(*s), (std::vector<std::string>{"a"}));
  EXPECT_EQ(s->Bytes(), 2048 + 5000);
  s->put(Ex("b"));
  EXPECT_EQ(Ids(*s), (std::vector<std::string>{"b"}));
  EXPECT_EQ(s->Bytes(), 2048);
}

TEST(Store, DoneVersionOfOldestOverBudgetEvictsItselfButIsStillAnnounced) {
  // The budget is 4596. a and b weigh 4096; the finished a replaces itself in place at 3048,
  // making 5096. Because a holds the oldest slot, it is the one evicted. Its summary is still
  // offered, as put builds it from the exchange passed in, after eviction.
  auto s = NewStore(100, 2 * 2048 + 500);
  auto sub = s->Subscribe();
  s->put(Ex("a"));
  s->put(Ex("b"));
  s->put(Ex("a", true, 0, 1000));  // a grows past the budget and is the oldest
  EXPECT_EQ(Ids(*s), (std::vector<std::string>{"b"}));
  EXPECT_EQ(s->Bytes(), 2048);
  auto got = Drain(*sub.queue);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].id, "a");
  EXPECT_TRUE(got[2].done);
  EXPECT_EQ(got[2].size, 1000);
}

// With 64 MiB and 2 × kBodyCap + 2048 per exchange, 63 fit and a 64th does not, so ids 0 to 6 are
// evicted and 7 is the oldest left.
TEST(Store, LargestExchangesFitSixtyThreeInDefaultBudget) {
  auto s = NewStore(1000, 64 << 20);
  for (int i = 0; i < 70; ++i) s->put(Ex(std::to_string(i), true, kBodyCap, kBodyCap));
  EXPECT_EQ(s->Count(), 63u);
  EXPECT_EQ(s->Bytes(), 63 * (2 * kBodyCap + 2048));
  EXPECT_EQ(s->List().back().id, "7");
}

TEST(Store, SummariesReachEverySubscriberInOrder) {
  auto s = NewStore(10, int64_t{1} << 40);
  auto one = s->Subscribe();
  auto two = s->Subscribe();
  // A copy so the response header can be added before it is put.
  auto ex = std::make_shared<Exchange>(*Ex("a", true, 3, 7));
  ex->response_header = base::HeaderMap();
  ex->response_header->Add("content-type", "text/html; charset=utf-8");
  s->put(Ex("a"));
  s->put(ex);
  for (auto* sub : {&one, &two}) {
    auto got = Drain(*sub->queue);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].id, "a");
    EXPECT_FALSE(got[0].done);
    EXPECT_EQ(got[0].status, 0);
    EXPECT_EQ(got[1], MakeSummary(*ex));
    EXPECT_EQ(got[1].content_type, "text/html; charset=utf-8");
    EXPECT_EQ(got[1].request_size, 3);
    EXPECT_EQ(got[1].size, 7);
  }
}

// Each queue holds kSubscriberQueue = 256 summaries, and TryPush drops new ones while a queue is
// full. The slow queue keeps ids 0 to 255 and loses 256 to 299, while the quick queue, drained
// after every put, gets all 300.
TEST(Store, SlowSubscriberLosesSummariesBeyondCapacityOnly) {
  auto s = NewStore(1000, int64_t{1} << 40);
  auto slow = s->Subscribe();
  auto quick = s->Subscribe();
  std::vector<Summary> quick_got;
  for (int i = 0; i < 300; ++i) {
    s->put(Ex(std::to_string(i)));
    auto more = Drain(*quick.queue);
    quick_got.insert(quick_got.end(), more.begin(), more.end());
  }
  ASSERT_EQ(quick_got.size(), 300u);
  EXPECT_EQ(quick_got.back().id, "299");
  auto slow_got = Drain(*slow.queue);
  ASSERT_EQ(slow_got.size(), 256u);
  EXPECT_EQ(slow_got.front().id, "0");
  EXPECT_EQ(slow_got.back().id, "255");
  // Having read, the slow subscriber receives again.
  s->put(Ex("next"));
  auto again = Drain(*slow.queue);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].id, "next");
}

// Cancel removes only its own queue, and a second call finds nothing to erase. Once the store is
// destroyed, the weak pointer held by cancel no longer locks, so the call does nothing.
TEST(Store, CancelStopsDeliveryAndIsIdempotent) {
  auto s = NewStore(10, int64_t{1} << 40);
  auto sub = s->Subscribe();
  auto other = s->Subscribe();
  EXPECT_EQ(s->Subscribers(), 2u);
  sub.cancel();
  sub.cancel();
  EXPECT_EQ(s->Subscribers(), 1u);
  s->put(Ex("a"));
  EXPECT_EQ(sub.queue->Size(), 0u);
  EXPECT_EQ(other.queue->Size(), 1u);
  // Cancelling after the store is gone is harmless too.
  auto late = s->Subscribe();
  s.reset();
  late.cancel();
}

TEST(Store, ReplayWithoutReplayer) {
  auto s = NewStore(10, 1 << 20);
  s->put(Ex("a", true));
  base::Error err = s->Replay(s->Get("a"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "replay is not available");
}

// The second SetReplayer replaces the first, so "first" is never returned. Count inside the
// replayer would deadlock if Replay held the store's non-recursive mutex while calling it.
TEST(Store, ReplayCallsLatestReplayerOutsideTheLock) {
  auto s = NewStore(10, 1 << 20);
  s->put(Ex("a", true));
  s->SetReplayer([](std::shared_ptr<const Exchange>) { return base::Error::New("first"); });
  std::string seen;
  s->SetReplayer([&](std::shared_ptr<const Exchange> ex) {
    seen = ex->id;
    // The replayer may use the store: the lock is not held while it runs.
    EXPECT_EQ(s->Count(), 1u);
    return base::Error::New("the tunnel \"web\" is not open any more");
  });
  base::Error err = s->Replay(s->Get("a"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "the tunnel \"web\" is not open any more");
  EXPECT_EQ(seen, "a");
}

// SetTunnels keeps its own vector, so renaming the caller's entry afterwards leaves the store's
// list unchanged.
TEST(Store, TunnelsAreCopies) {
  auto s = NewStore(10, 1 << 20);
  std::vector<Tunnel> in{{"web", "https://a.example.test", "http://localhost:3000", true},
                         {"api", "https://b.example.test", "http://localhost:8080", false}};
  s->SetTunnels(in);
  in[0].name = "changed";
  auto got = s->Tunnels();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].name, "web");
  EXPECT_TRUE(got[0].is_protected);
  s->SetTunnels({});
  EXPECT_TRUE(s->Tunnels().empty());
}

// Pop returns nothing when the deadline passes or the Stop is cancelled, and returns an item
// pushed from another thread as soon as it arrives.
TEST(SummaryQueue, PopWaitsForItemDeadlineOrStop) {
  SummaryQueue q(2);
  base::Stop stop;
  // Deadline passes with nothing queued.
  EXPECT_FALSE(q.Pop(stop, base::Now() + 10ms));
  // An item pushed from another thread wakes the reader.
  std::jthread pusher([&] {
    std::this_thread::sleep_for(20ms);
    Summary s;
    s.id = "x";
    q.TryPush(s);
  });
  auto got = q.Pop(stop, base::Now() + 60s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->id, "x");
  pusher.join();
  // A stop signal wakes it too, also when it fires while the reader waits.
  std::jthread stopper([&] {
    std::this_thread::sleep_for(20ms);
    stop.Cancel();
  });
  EXPECT_FALSE(q.Pop(stop, base::Now() + 60s));
  EXPECT_FALSE(q.Pop(stop, base::Now() + 60s));  // already stopped: returns at once
}

// Six writers each put an in-flight and then a finished version of their ids, with random bodies
// under 2000 bytes, and clear every 97th round. Three readers list, fetch and rewrite the tunnels,
// and three subscribers open, read and cancel in a loop. Writers go on past 400 rounds until some
// summary has been received, so the received check cannot fail on timing.
TEST(Store, ConcurrentWritersAndReadersKeepInvariants) {
  constexpr size_t kMax = 50;
  constexpr int64_t kBudget = 40 * 2048 + 20000;
  auto s = NewStore(kMax, kBudget);
  std::atomic<bool> writing{true};
  std::atomic<int64_t> received{0};
  {
    std::vector<std::jthread> threads;
    for (int w = 0; w < 6; ++w) {
      threads.emplace_back([&, w] {
        std::mt19937 rng(w);
        for (int i = 0; i < 400 || received.load() == 0; ++i) {
          std::string id = std::to_string(w) + "-" + std::to_string(i);
          s->put(Ex(id));
          s->put(Ex(id, true, rng() % 2000, rng() % 2000));
          if (i % 97 == 0) s->Clear();
        }
      });
    }
    for (int r = 0; r < 3; ++r) {
      threads.emplace_back([&] {
        while (writing) {
          for (const auto& sum : s->List()) {
            if (auto ex = s->Get(sum.id)) {
              EXPECT_EQ(ex->id, sum.id);
            }
          }
          s->SetTunnels({Tunnel{"t", "u", "p", false}});
          (void)s->Tunnels();
        }
      });
    }
    for (int r = 0; r < 3; ++r) {
      threads.emplace_back([&] {
        base::Stop never;
        while (writing) {
          auto sub = s->Subscribe();
          for (int k = 0; k < 50; ++k) {
            if (sub.queue->Pop(never, base::Now() + 1ms)) ++received;
          }
          sub.cancel();
        }
      });
    }
    // Only the writers are joined here; readers and subscribers leave their loops once writing is
    // false and are joined by the jthread destructors at the end of the block.
    for (int w = 0; w < 6; ++w) threads[w].join();
    writing = false;
  }
  EXPECT_GT(received.load(), 0);
  EXPECT_EQ(s->Subscribers(), 0u);
  auto list = s->List();
  EXPECT_LE(list.size(), kMax);
  int64_t sum = 0;
  for (const auto& summary : list) {
    auto ex = s->Get(summary.id);
    ASSERT_NE(ex, nullptr);
    sum += Weight(*ex);
  }
  // With every thread done, the weights of the listed exchanges must add up to the tracked total
  // and stay within the budget of 40 × 2048 + 20000.
  EXPECT_EQ(sum, s->Bytes());
  EXPECT_LE(sum, kBudget);
}

// VmRSS in /proc/self/status is given in kB; -1 when no such line is read.
int64_t ResidentBytes() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6)) * 1024;
  }
  return -1;
}

// What the store lets go goes back to the system, also when other memory that lives on sits
// between the evicted bodies, so that the allocator cannot simply shrink its heap.
TEST(Store, EvictedBodiesDoNotStayResident) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator holds freed memory back on purpose";
#endif
  // 512 bodies of 64 KiB come to 32 MiB before weights, so the oldest are already evicted while
  // filling. A small string allocated after each body and kept alive sits between the bodies, so
  // freed ones cannot simply be given back at the end of the heap.
  auto s = Store::New(1000, 32 << 20);
  std::vector<std::unique_ptr<std::string>> pins;
  for (int i = 0; i < 512; ++i) {
    s->put(Ex("big-" + std::to_string(i), true, 0, 64 << 10));
    pins.push_back(std::make_unique<std::string>(200, 'p'));
  }
  const int64_t full = ResidentBytes();
  ASSERT_GT(full, 32 << 20);
  // Small exchanges push every large one out.
  for (int i = 0; i < 1000; ++i) s->put(Ex("small-" + std::to_string(i), true));
  ASSERT_EQ(s->Count(), 1000u);
  ASSERT_LT(s->Bytes(), 4 << 20);
  // At least 16 MiB must have gone back to the system, which here relies on the store's periodic
  // malloc_trim under glibc.
  EXPECT_LT(ResidentBytes(), full - (16 << 20));
}

}  // namespace
}  // namespace ironwharf::inspector
