// The tunnel console's lines, character for character, and its probe of the local services on
// real loopback sockets.
#include "cmd/ironwharf/console.h"

#include <fcntl.h>
#include <unistd.h>

#include <ctime>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "cmd/ironwharf/usage.h"
#include "internal/agent/addresses.h"
#include "internal/net/tcp.h"

namespace ironwharf::cli {
namespace {

using namespace std::chrono_literals;

agent::Tunnel MakeTunnel(std::string name, std::string upstream, std::vector<std::string> allow = {}) {
  agent::Tunnel t;
  t.name = std::move(name);
  t.upstream = *agent::ParseUpstream(upstream);
  t.allow = std::move(allow);
  return t;
}

// A local service that accepts connections, and an address where nothing does.
struct Services {
  // EXPECT rather than ASSERT, since gtest's ASSERT macros need a void function and a constructor
  // cannot return. The second listener is opened only to learn a free loopback port, then closed
  // so that nothing accepts there.
  Services() {
    auto l = net::ListenTCP("127.0.0.1", "0");
    EXPECT_TRUE(l);
    up = std::move(*l);
    auto gone = net::ListenTCP("127.0.0.1", "0");
    EXPECT_TRUE(gone);
    down_address = (*gone)->Address().text;
    (*gone)->Close();
  }
  std::string up_address() const { return up->Address().text; }
  std::unique_ptr<net::Listener> up;
  std::string down_address;
};

// Collects what the console writes, one entry per write.
struct Captured {
  // The mutex is there because OnRequest can write from several threads at once. Each sink call
  // becomes one entry, so a test sees the exact number of writes.
  LineSink Sink() {
    return [this](std::string_view s) {
      std::lock_guard lock(mu);
      writes.emplace_back(s);
    };
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu);
    // Leaves `writes` empty, so each Take returns only what was written since the previous Take.
    return std::exchange(writes, {});
  }
  std::mutex mu;
  std::vector<std::string> writes;
};

// out, err, stop and stopped_with are declared before console, so they are constructed first and
// the sinks and stop handed to the console refer to live members. The stop_run lambda records the
// error text and also cancels the stop, so tests can check both effects.
struct ConsoleRig {
  explicit ConsoleRig(std::vector<agent::Tunnel> tunnels)
      : console(std::move(tunnels), out.Sink(), err.Sink(), stop, [this](base::Error e) {
          stopped_with.push_back(e.Text());
          stop.Cancel(e);
        }) {}
  Captured out, err;
  base::Stop stop;
  std::vector<std::string> stopped_with;
  Console console;
};

proto::TunnelInfo Info(std::string name, std::string url, std::string logging = "requests", std::string access = "",
                       bool is_protected = false) {
  proto::TunnelInfo i;
  i.name = std::move(name);
  i.url = std::move(url);
  i.logging = std::move(logging);
  i.access = std::move(access);
  i.is_protected = is_protected;
  return i;
}

// Builds a time of day in the local zone via mktime; tm_isdst = -1 lets mktime work out daylight
// saving. The extra 999ms checks that the clock prints the whole second without rounding up, so
// 09:05:07.999 still shows 09:05:07.
std::chrono::system_clock::time_point LocalTime(int h, int m, int s) {
  std::tm tm{};
  tm.tm_year = 126;
  tm.tm_mon = 11;
  tm.tm_mday = 15;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm)) + 999ms;
}

TEST(ConsoleLines, LabelsAreFilledToTheLongestNameWithSeveralTunnels) {
  // FdSink(-1) drops whatever is written; only Label is exercised here.
  Console one({MakeTunnel("web", "3000")}, FdSink(-1), FdSink(-1), base::Stop(), [](base::Error) {});
  EXPECT_EQ(one.Label("web"), "");
  Console several({MakeTunnel("api", "3000"), MakeTunnel("shop-hooks", "8000")}, FdSink(-1), FdSink(-1), base::Stop(),
                  [](base::Error) {});
  // "shop-hooks" is 10 long, so "api" gets 7 filler blanks before the two separators.
  EXPECT_EQ(several.Label("api"), "api" + std::string(7, ' ') + "  ");
  EXPECT_EQ(several.Label("shop-hooks"), "shop-hooks  ");
}

TEST(ConsoleLines, DurationsAreRoundedToTheMillisecond) {
  // Rounding is to the nearest millisecond with halves going up: 400us shows "0s", 500us shows
  // "1ms", and 1234500us shows "1.235s".
  const std::pair<base::Duration, std::string> cases[] = {
      {0ns, "0s"},
      {400us, "0s"},
      {500us, "1ms"},
      {12ms + 400us, "12ms"},
      {999ms + 500us, "1s"},
      {1234500us, "1.235s"},
      {1500ms, "1.5s"},
      {2s, "2s"},
      {60s, "1m0s"},
      {61250ms, "1m1.25s"},
      {1h, "1h0m0s"},
      {3723004ms, "1h2m3.004s"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(consoleDuration(d), want) << d.count();
}

TEST(ConsoleLines, RequestLines) {
  struct Case {
    agent::Request r;
    std::string label;
    std::string want;
  };
  // The rows cover a method wider than 7 columns, a status below 3 digits (0) and above 3 (1000),
  // and a duration wider than 8 columns. Each of them shifts the columns to its right rather than
  // being cut.
  const Case cases[] = {
      {{"web", "GET", "/a?b=1", 200, 12ms, false}, "", "09:05:07  GET     200     12ms  /a?b=1"},
      {{"web", "POST", "/", 502, 1234500us, true}, "", "09:05:07  POST    502   1.235s  /  (replay)"},
      {{"api", "PROPFIND", "/dav", 0, 400us, false}, "api         ", "09:05:07  api         PROPFIND 0         0s  /dav"},
      {{"api", "GET", "/ws", 101, 3723004ms, false}, "api  ", "09:05:07  api  GET     101 1h2m3.004s  /ws"},
      {{"api", "DELETE", "/x", 1000, 999ms + 500us, false}, "", "09:05:07  DELETE  1000       1s  /x"},
  };
  for (const auto& c : cases) EXPECT_EQ(requestLine(c.r, c.label, LocalTime(9, 5, 7)), c.want);
  // An hour of 23 checks that the clock uses 24-hour, two-digit fields.
  EXPECT_EQ(requestLine(cases[0].r, "", LocalTime(23, 59, 0)).substr(0, 10), "23:59:00  ");
}

TEST(ConsoleLines, NoticeAndNewerAgent) {
  ConsoleRig rig({MakeTunnel("api", "3000"), MakeTunnel("shop", "8000")});
  rig.console.OnNotice("shop", "The development server refused the host; Host is now rewritten (--host-header).");
  EXPECT_EQ(rig.out.Take(), std::vector<std::string>{"Note        shop  The development server refused the host; Host is "
                                                     "now rewritten (--host-header).\n"});
  rig.console.OnNewerAgent("0.2.0");
  EXPECT_EQ(rig.err.Take(), std::vector<std::string>{"The server offers agent 0.2.0 (this is " + std::string(Version()) +
                                                     "). Update with: ironwharf update\n"});
  EXPECT_TRUE(rig.out.Take().empty());
}

TEST(ConsoleConnect, OneTunnelPrintsItsBlockAndTheFullLoggingLine) {
  Services s;
  struct Case {
    proto::TunnelInfo info;
    std::vector<std::string> lines;
  };
  const std::string up = "http://" + s.up_address();
  const Case cases[] = {
      {Info("web", "https://a1.example.com", "requests"),
       {"Forwarding  https://a1.example.com  ->  " + up + "\n",
        "Logging     a summary of each request goes to your request log in the dashboard (--no-log to stop)\n"}},
      {Info("web", "https://a1.example.com", "bodies", "203.0.113.0/24", true),
       {"Forwarding  https://a1.example.com  ->  " + up + "  (password protected)\n",
        "Access      203.0.113.0/24\n",
        "Logging     each request, with headers and bodies, goes to your request log in the dashboard\n"}},
      {Info("web", "https://a1.example.com", "off"), {"Forwarding  https://a1.example.com  ->  " + up + "\n"}},
      {Info("web", "https://a1.example.com", "verbose"), {"Forwarding  https://a1.example.com  ->  " + up + "\n"}},
  };
  // Each case gets a fresh rig, because a shared console would skip the probe after its first
  // OnConnect. The upstream accepts connections, so no Waiting line is expected, and the unknown
  // logging value "verbose" yields no logging line.
  for (const auto& c : cases) {
    ConsoleRig rig({MakeTunnel("web", s.up_address())});
    rig.console.OnConnect({c.info});
    EXPECT_EQ(rig.out.Take(), c.lines) << c.info.logging;
    EXPECT_TRUE(rig.stopped_with.empty());
  }
}

TEST(ConsoleConnect, SeveralTunnelsCarryLabelsAndTheProbeRunsOnce) {
  Services s;
  // api and docs point at the closed port, docs over IPv6 loopback with the same port number, so
  // both get Waiting lines. shop-hooks has an allow list that the server confirms through access,
  // so the run is not stopped.
  ConsoleRig rig({MakeTunnel("api", s.down_address), MakeTunnel("shop-hooks", s.up_address(), {"Office VPN"}),
                  MakeTunnel("docs", "[::1]:" + s.down_address.substr(s.down_address.rfind(':') + 1))});
  const std::vector<proto::TunnelInfo> confirmed = {
      Info("api", "https://api.example.com", "bodies"),
      Info("shop-hooks", "https://shop-hooks.example.com", "off", "Office VPN"),
      Info("docs", "https://docs.example.com", "requests"),
  };
  // Each label is filled to 10 columns, the length of "shop-hooks": 7 blanks after "api" and 6
  // after "docs".
  const std::string api = "api" + std::string(7, ' ') + "  ", shop = "shop-hooks  ", docs = "docs" + std::string(6, ' ') + "  ";
  const std::string api_up = "http://" + s.down_address;
  const std::string docs_up = "http://[::1]:" + s.down_address.substr(s.down_address.rfind(':') + 1);
  const std::vector<std::string> block = {
      "Forwarding  " + api + "https://api.example.com  ->  " + api_up + "\n",
      "Logging     " + api + "each request, with headers and bodies\n",
      "Forwarding  " + shop + "https://shop-hooks.example.com  ->  http://" + s.up_address() + "\n",
      "Access      " + shop + "Office VPN\n",
      "Logging     " + shop + "nothing\n",
      "Forwarding  " + docs + "https://docs.example.com  ->  " + docs_up + "\n",
      "Logging     " + docs + "a summary of each request\n",
  };
  std::vector<std::string> first = block;
  // The Waiting lines follow the whole block in tunnel order, and only the two tunnels whose port
  // is closed appear.
  first.push_back("Waiting     " + api + "nothing answers at " + api_up + " yet; visitors see an error page until it does\n");
  first.push_back("Waiting     " + docs + "nothing answers at " + docs_up + " yet; visitors see an error page until it does\n");

  rig.console.OnConnect(confirmed);
  EXPECT_EQ(rig.out.Take(), first);
  // A reconnection prints the block again, without probing.
  rig.console.OnConnect(confirmed);
  EXPECT_EQ(rig.out.Take(), block);
  EXPECT_TRUE(rig.stopped_with.empty());
}

TEST(ConsoleConnect, AnUnconfirmedAccessLimitStopsTheRun) {
  Services s;
  // shop has an allow list but its confirmation carries an empty access. api and docs have none,
  // so only shop can trigger the stop.
  ConsoleRig rig({MakeTunnel("api", s.down_address), MakeTunnel("shop", s.down_address, {"203.0.113.0/24"}),
                  MakeTunnel("docs", s.down_address)});
  rig.console.OnConnect({Info("api", "https://api.example.com"), Info("shop", "https://shop.example.com", "requests", ""),
                         Info("docs", "https://docs.example.com")});
  const std::string up = "http://" + s.down_address;
  // The line of the tunnel comes first; later tunnels get nothing, and nothing is probed.
  EXPECT_EQ(rig.out.Take(), (std::vector<std::string>{
                                "Forwarding  api   https://api.example.com  ->  " + up + "\n",
                                "Logging     api   a summary of each request\n",
                                "Forwarding  shop  https://shop.example.com  ->  " + up + "\n",
                            }));
  EXPECT_EQ(rig.stopped_with,
            std::vector<std::string>{"the server did not confirm the limit on who may reach https://shop.example.com (it "
                                     "may be an older version); stopped so the tunnel is not open to everyone"});
  // True because the rig's stop_run lambda cancels the same stop.
  EXPECT_TRUE(rig.stop.Stopped());
}

TEST(ConsoleConnect, TheProbeEndsWithTheRunsStop) {
  // 192.0.2.1 (a documentation address) normally swallows connection attempts; the probe's own
  // limit is one second, and a fired stop ends it at once. Either way a Waiting line follows.
  std::vector<agent::Tunnel> tunnels = {MakeTunnel("web", "192.0.2.1:9")};
  base::Stop stop;
  // The stop is cancelled before the probe starts, so the probe ends at once instead of waiting
  // for its one-second limit.
  stop.Cancel();
  auto lines = notRunning(stop, tunnels, [](std::string_view) { return std::string(); });
  EXPECT_EQ(lines, std::vector<std::string>{
                       "Waiting     nothing answers at http://192.0.2.1:9 yet; visitors see an error page until it does"});
}

TEST(ConsoleRequests, ConcurrentLinesStayWholeOnADescriptor) {
  int fds[2];
  // The pipe's read end is drained by a thread while the writers run, so no writer blocks on a
  // full pipe.
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  Console console({MakeTunnel("api", "3000"), MakeTunnel("shop-hooks", "8000")}, FdSink(fds[1]), FdSink(-1),
                  base::Stop(), [](base::Error) {});
  constexpr int kThreads = 8, kEach = 50;
  std::string all;
  std::jthread reader([&] {
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) all.append(buf, static_cast<size_t>(n));
  });
  {
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          // Odd threads use the "api" label and even ones "shop-hooks", so lines of both widths
          // interleave. The path carries the thread and index, which makes each line unique.
          console.OnRequest({t % 2 ? "api" : "shop-hooks", "GET", "/t" + std::to_string(t) + "/" + std::to_string(i), 200, 3ms, false});
        }
      });
    }
  }
  // Closing the write end only after the writers' block has joined them lets read return 0, which
  // ends the reader.
  close(fds[1]);
  reader.join();
  close(fds[0]);
  // Every line must match this pattern whole. A fragment of another line mixed in would break the
  // match.
  const std::regex whole(R"(\d\d:\d\d:\d\d  (api         |shop-hooks  )GET     200      3ms  /t\d/\d+)");
  std::istringstream in(all);
  std::set<std::string> paths;
  int count = 0;
  for (std::string line; std::getline(in, line); ++count) {
    EXPECT_TRUE(std::regex_match(line, whole)) << line;
    // The path follows the last two-blank gap. Counting distinct paths shows that no line was lost
    // or duplicated.
    paths.insert(line.substr(line.rfind("  ") + 2));
  }
  EXPECT_EQ(paths.size(), size_t(kThreads * kEach));
  EXPECT_EQ(count, kThreads * kEach);
}

}  // namespace
}  // namespace ironwharf::cli
