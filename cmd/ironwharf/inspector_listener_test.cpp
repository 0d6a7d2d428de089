// The inspector's listener on real loopback sockets: which addresses it takes, the walk from the
// default port, the failure for a busy explicit port, the header time limit and the close on stop.
#include "cmd/ironwharf/inspector_listener.h"

#include <chrono>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "internal/net/tcp.h"

namespace ironwharf::cli {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<inspector::Store> NewTestStore() { return inspector::NewStore(1000, 64 << 20); }

std::string PortOf(const std::string& address) { return address.substr(address.rfind(':') + 1); }

// Reads until the peer closes the connection or the deadline passes; true when it closed.
bool ReadUntilClosed(net::Conn& c, base::Duration limit, std::string* got = nullptr) {
  c.SetReadDeadline(base::Now() + limit);
  std::byte buf[4096];
  for (;;) {
    auto n = c.Read(buf);
    if (!n) return !n.error().Is(base::Kind::Timeout);
    if (got) got->append(reinterpret_cast<const char*>(buf), *n);
  }
}

// Sends one request and gives the status line of the answer.
std::string StatusLine(const std::string& address, const std::string& path) {
  auto c = net::DialTCP(address, base::Stop::Never(), 10s);
  if (!c) return "dial: " + c.error().Text();
  (void)(*c)->Write("GET " + path + " HTTP/1.1\r\nHost: " + address + "\r\nConnection: close\r\n\r\n");
  std::string answer;
  ReadUntilClosed(**c, 30s, &answer);
  return answer.substr(0, answer.find("\r\n"));
}

// Holds whichever of the ports from..to it can bind on 127.0.0.1.
struct HeldPorts {
  HeldPorts(int from, int to) {
    for (int p = from; p <= to; ++p) {
      if (auto l = net::ListenTCP("127.0.0.1", std::to_string(p))) {
        held.insert(p);
        listeners.push_back(std::move(*l));
      }
    }
  }
  std::set<int> held;
  std::vector<std::unique_ptr<net::Listener>> listeners;
};

TEST(InspectorListener, RefusesAddressesOffThisMachineAndBadForms) {
  struct Case {
    std::string value;
    std::string message;
  };
  const std::string only = ": the inspector only listens on this machine (127.0.0.1, ::1 or localhost)";
  const Case cases[] = {
      {"localhost", "--inspect \"localhost\": address localhost: missing port in address"},
      {"[::1:4040", "--inspect \"[::1:4040\": address [::1:4040: missing ']' in address"},
      {"::1:4040", "--inspect \"::1:4040\": address ::1:4040: too many colons in address"},
      {"0.0.0.0:4040", "--inspect \"0.0.0.0:4040\"" + only},
      {":4040", "--inspect \":4040\"" + only},
      {"devbox:4040", "--inspect \"devbox:4040\"" + only},
      {"LOCALHOST:4040", "--inspect \"LOCALHOST:4040\"" + only},
      {"[::]:4040", "--inspect \"[::]:4040\"" + only},
      {"192.0.2.1:4040", "--inspect \"192.0.2.1:4040\"" + only},
      {"127.0.0.1:http", "--inspect \"127.0.0.1:http\": the port is not a number"},
      {"127.0.0.1:", "--inspect \"127.0.0.1:\": the port is not a number"},
      {"127.0.0.1:40 40", "--inspect \"127.0.0.1:40 40\": the port is not a number"},
      {"127.0.0.1:99999999999999999999", "--inspect \"127.0.0.1:99999999999999999999\": the port is not a number"},
  };
  for (const auto& c : cases) {
    auto l = serveInspector(base::Stop(), NewTestStore(), c.value, false);
    ASSERT_FALSE(l) << c.value << " was accepted at " << (*l)->Address();
    EXPECT_EQ(l.error().Text(), c.message);
  }
}

TEST(InspectorListener, ListensOnLoopbackAddressesAndServesTheInspector) {
  struct Case {
    std::string value;
    std::string host_prefix;  // of the address it reports
  };
  const Case cases[] = {
      {"127.0.0.1:0", "127.0.0.1:"},
      {"127.0.0.2:0", "127.0.0.2:"},
      {"[::1]:0", "[::1]:"},
      {"127.0.0.1:+0", "127.0.0.1:"},
  };
  for (const auto& c : cases) {
    auto l = serveInspector(base::Stop(), NewTestStore(), c.value, false);
    if (!l && c.value.starts_with("[::1]") && !net::ListenTCP("::1", "0")) {
      continue;  // no IPv6 on this machine
    }
    ASSERT_TRUE(l) << c.value << ": " << l.error().Text();
    const std::string& address = (*l)->Address();
    EXPECT_TRUE(address.starts_with(c.host_prefix)) << address;
    EXPECT_NE(PortOf(address), "0") << "the system chose a port";
    EXPECT_EQ(StatusLine(address, "/api/tunnels"), "HTTP/1.1 200 OK") << address;
  }
  // localhost reports the address it resolved to.
  auto l = serveInspector(base::Stop(), NewTestStore(), "localhost:0", false);
  ASSERT_TRUE(l) << l.error().Text();
  EXPECT_TRUE((*l)->Address().starts_with("127.0.0.1:") || (*l)->Address().starts_with("[::1]:")) << (*l)->Address();
}

TEST(InspectorListener, ABusyExplicitPortFailsWithoutTryingTheNext) {
  auto busy = net::ListenTCP("127.0.0.1", "0");
  ASSERT_TRUE(busy);
  std::string value = (*busy)->Address().text;
  // Without the default mark only the port given is tried, even if the next one is free.
  auto l = serveInspector(base::Stop(), NewTestStore(), value, false);
  ASSERT_FALSE(l) << "listened on " << (*l)->Address();
  EXPECT_EQ(l.error().Text(), "the inspector cannot listen on " + value + " (listen tcp " + value +
                                  ": bind: address already in use); choose another address with --inspect, or turn "
                                  "it off with --inspect off");
  ASSERT_NE(l.error().Cause(), nullptr);
}

TEST(InspectorListener, TheDefaultAddressWalksOnFromABusyPort) {
  // Whatever we cannot bind ourselves is busy anyway.
  HeldPorts held(4040, 4042);
  ASSERT_TRUE(held.held.contains(4040) || !net::ListenTCP("127.0.0.1", "4040"));
  auto l = serveInspector(base::Stop(), NewTestStore(), "127.0.0.1:4040", true);
  if (!l) {
    // Every port up to 4049 was taken by others at that moment.
    EXPECT_TRUE(l.error().Text().starts_with("the inspector cannot listen on 127.0.0.1:4040 (")) << l.error().Text();
    return;
  }
  int port = std::stoi(PortOf((*l)->Address()));
  EXPECT_TRUE((*l)->Address().starts_with("127.0.0.1:"));
  EXPECT_GE(port, 4041);
  EXPECT_LE(port, 4049);
  EXPECT_FALSE(held.held.contains(port));
  EXPECT_EQ(StatusLine((*l)->Address(), "/api/tunnels"), "HTTP/1.1 200 OK");
}

TEST(InspectorListener, TheDefaultAddressGivesUpAfterTenPorts) {
  HeldPorts held(4040, 4049);
  auto l = serveInspector(base::Stop(), NewTestStore(), "127.0.0.1:4040", true);
  if (held.held.size() < 10 && l) {
    // A port that someone else held was freed meanwhile; it must be one we did not hold.
    EXPECT_FALSE(held.held.contains(std::stoi(PortOf((*l)->Address()))));
    return;
  }
  ASSERT_FALSE(l);
  // The message names the value as typed, not the last port tried.
  EXPECT_TRUE(l.error().Text().starts_with("the inspector cannot listen on 127.0.0.1:4040 (listen tcp 127.0.0.1:")) << l.error().Text();
  EXPECT_TRUE(l.error().Text().ends_with(
      "); choose another address with --inspect, or turn it off with --inspect off"));
}

TEST(InspectorListener, TheRunsStopClosesListenerAndOpenConnections) {
  base::Stop stop;
  auto l = serveInspector(stop, NewTestStore(), "127.0.0.1:0", false);
  ASSERT_TRUE(l) << l.error().Text();
  std::string address = (*l)->Address();

  // An open event stream, its header already received.
  auto events = net::DialTCP(address, base::Stop::Never(), 10s);
  ASSERT_TRUE(events);
  ASSERT_TRUE((*events)->Write("GET /api/events HTTP/1.1\r\nHost: " + address + "\r\n\r\n"));
  std::string head;
  (*events)->SetReadDeadline(base::Now() + 30s);
  std::byte buf[1024];
  while (head.find("\r\n\r\n") == std::string::npos) {
    auto n = (*events)->Read(buf);
    ASSERT_TRUE(n) << n.error().Text() << " after " << head;
    head.append(reinterpret_cast<const char*>(buf), *n);
  }
  ASSERT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;

  stop.Cancel();
  EXPECT_TRUE(ReadUntilClosed(**events, 30s)) << "the event stream stayed open";
  (*l)->Close();  // joins; the stop has already closed everything
  auto again = net::DialTCP(address, base::Stop::Never(), 10s);
  EXPECT_FALSE(again) << "still listening";
}

TEST(InspectorListener, CloseWithoutStopEndsServing) {
  base::Stop stop;
  auto l = serveInspector(stop, NewTestStore(), "127.0.0.1:0", false);
  ASSERT_TRUE(l);
  std::string address = (*l)->Address();
  l->reset();  // destroyed before the run's stop: closed and joined
  EXPECT_FALSE(net::DialTCP(address, base::Stop::Never(), 10s));
  EXPECT_FALSE(stop.Stopped());
}

TEST(InspectorListener, AClientThatSendsNoHeaderIsCutOff) {
  auto l = serveInspector(base::Stop(), NewTestStore(), "127.0.0.1:0", false);
  ASSERT_TRUE(l);
  auto c = net::DialTCP((*l)->Address(), base::Stop::Never(), 10s);
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->Write("GET / HTTP/1.1\r\n"));
  // The header time limit is ten seconds; a generous bound keeps the test from hanging.
  EXPECT_TRUE(ReadUntilClosed(**c, 60s)) << "the silent connection stayed open";
}

}  // namespace
}  // namespace ironwharf::cli
