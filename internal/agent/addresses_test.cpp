/*
 * Table tests for the address helpers: each case pairs what the user typed with the exact URL,
 * host, port or error text expected, so any change to normalization or message wording shows up
 * here. The Reachable tests use real loopback sockets. They check that an accepted probe sends
 * nothing and closes, that a closed port is refused, that an already cancelled stop gives
 * Canceled, and that a listener with a full queue makes the probe run into its time limit.
 */
#include "internal/agent/addresses.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include <gtest/gtest.h>

#include "internal/net/tcp.h"

namespace ironwharf::agent {
namespace {

using namespace std::chrono_literals;

// An empty error marks an accepted target, whose url, host and port are checked. Otherwise only
// the message is compared.
struct UpstreamCase {
  std::string target;
  std::string url;    // the upstream URL's text, when accepted
  std::string error;  // the message, when refused
  std::string host;   // the host name, when accepted
  std::string port;   // the port digits, when accepted
};

TEST(ParseUpstream, Targets) {
  const UpstreamCase cases[] = {
      {"3000", "http://localhost:3000", "", "localhost", "3000"},
      {"  8080\t\n", "http://localhost:8080", "", "localhost", "8080"},
      {"1", "http://localhost:1", "", "localhost", "1"},
      {"65535", "http://localhost:65535", "", "localhost", "65535"},
      {"0", "", "0 is not a valid port", "", ""},
      {"65536", "", "65536 is not a valid port", "", ""},
      {"-1", "", "-1 is not a valid port", "", ""},
      {"+0", "", "0 is not a valid port", "", ""},
      {"99999999999999999999999", "", "99999999999999999999999 is not a valid port", "", ""},
      {"localhost:5173", "http://localhost:5173", "", "localhost", "5173"},
      {"127.0.0.1:8000", "http://127.0.0.1:8000", "", "127.0.0.1", "8000"},
      {"[::1]:3000", "http://[::1]:3000", "", "::1", "3000"},
      {"192.0.2.10", "http://192.0.2.10", "", "192.0.2.10", ""},
      {"https://localhost:8443", "https://localhost:8443", "", "localhost", "8443"},
      {"https://192.0.2.10", "https://192.0.2.10", "", "192.0.2.10", ""},
      {"HTTP://localhost:3000", "http://localhost:3000", "", "localhost", "3000"},
      {"HTTPS://DevBox:3000", "https://DevBox:3000", "", "DevBox", "3000"},
      {"localhost:3000/app", "http://localhost:3000/app", "", "localhost", "3000"},
      {"devbox:3000/app/?x=1", "http://devbox:3000/app/?x=1", "", "devbox", "3000"},
      {"ftp://192.0.2.1", "", "\"ftp://192.0.2.1\" is not a port, a host or an http(s) URL", "", ""},
      {":3000", "", "\"http://:3000\" is not a port, a host or an http(s) URL", "", ""},
      {"localhost:abc", "", "parse \"http://localhost:abc\": invalid port \":abc\" after host", "", ""},
      {"localhost:3a/x", "", "parse \"http://localhost:3a/x\": invalid port \":3a\" after host", "", ""},
      {"local host:3000", "", "parse \"http://local host:3000\": invalid character \" \" in URL", "", ""},
      {"://x", "", "parse \"://x\": missing protocol scheme", "", ""},
  };
  for (const auto& c : cases) {
    // The trace names the target, so a failed expectation points at its case.
    SCOPED_TRACE(c.target);
    auto u = ParseUpstream(c.target);
    if (c.error.empty()) {
      // An ASSERT here returns from the whole test, so one wrongly refused case stops the
      // remaining cases from running.
      ASSERT_TRUE(u) << u.error().Text();
      EXPECT_EQ(u->buffer(), c.url);
      EXPECT_EQ(HostName(*u), c.host);
      EXPECT_EQ(Port(*u), c.port);
    } else {
      // The streamed buffer is only evaluated when the assertion fails, that is, when u does hold
      // a URL.
      ASSERT_FALSE(u) << u->buffer();
      EXPECT_EQ(u.error().Text(), c.error);
    }
  }
}

// ParseUpstream keeps the host's case, and isLoopback compares "localhost" exactly, so the
// upper-case name is not loopback.
TEST(ParseUpstream, UpperCaseHostStaysAndIsNotLoopback) {
  auto u = ParseUpstream("LOCALHOST:3000");
  ASSERT_TRUE(u) << u.error().Text();
  EXPECT_EQ(HostName(*u), "LOCALHOST");
  EXPECT_FALSE(isLoopback(HostName(*u)));
}

// An empty endpoint marks an address both functions refuse. In that case base holds the single
// error expected from both, since both go through serverURL.
struct ServerCase {
  std::string address;
  std::string base;      // HTTPBase, or the error of both
  std::string endpoint;  // agentEndpoint; empty when both fail
};

TEST(ServerAddress, BaseAndEndpoint) {
  // The cases show user info, query and fragment kept in the endpoint but dropped from the base. A
  // leading blank is not trimmed, unlike in ParseUpstream.
  const ServerCase cases[] = {
      {"", "no tunnel server configured", ""},
      {"203.0.113.10", "https://203.0.113.10", "wss://203.0.113.10/_ironwharf/agent"},
      {"203.0.113.10:8443", "https://203.0.113.10:8443", "wss://203.0.113.10:8443/_ironwharf/agent"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080", "ws://127.0.0.1:8080/_ironwharf/agent"},
      {"ws://127.0.0.1:8080", "http://127.0.0.1:8080", "ws://127.0.0.1:8080/_ironwharf/agent"},
      {"wss://203.0.113.10", "https://203.0.113.10", "wss://203.0.113.10/_ironwharf/agent"},
      {"https://203.0.113.10/base/?x=1", "https://203.0.113.10", "wss://203.0.113.10/_ironwharf/agent?x=1"},
      {"ftp://203.0.113.10", "unsupported server scheme \"ftp\"", ""},
      {"WSS://Tunnel.Example:9000/", "https://Tunnel.Example:9000", "wss://Tunnel.Example:9000/_ironwharf/agent"},
      {"https://me:pw@tunnel.example/a/b?q=1#top", "https://me:pw@tunnel.example",
       "wss://me:pw@tunnel.example/_ironwharf/agent?q=1#top"},
      {"http://[::1]:8080/_ironwharf/agent", "http://[::1]:8080", "ws://[::1]:8080/_ironwharf/agent"},
      {"tunnel.example:abc", "parse \"https://tunnel.example:abc\": invalid port \":abc\" after host", ""},
      // Not trimmed: the blank is part of the address.
      {" tunnel.example", "parse \"https:// tunnel.example\": invalid character \" \" in URL", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto base = HTTPBase(c.address);
    auto endpoint = agentEndpoint(c.address);
    if (c.endpoint.empty()) {
      // The streamed values are only read when the assertion fails, that is, when the result holds
      // a string.
      ASSERT_FALSE(base) << *base;
      ASSERT_FALSE(endpoint) << *endpoint;
      EXPECT_EQ(base.error().Text(), c.base);
      EXPECT_EQ(endpoint.error().Text(), c.base);
    } else {
      ASSERT_TRUE(base) << base.error().Text();
      ASSERT_TRUE(endpoint) << endpoint.error().Text();
      EXPECT_EQ(*base, c.base);
      EXPECT_EQ(*endpoint, c.endpoint);
    }
  }
}

TEST(ServerAddress, ServerURLMapsSchemeAndKeepsTheRest) {
  // Only the scheme is mapped or lower-cased. Path, query, fragment, host case and even the
  // default port 80 are left as given.
  const std::pair<std::string, std::string> cases[] = {
      {"tunnel.example", "https://tunnel.example"},
      {"ws://tunnel.example:80/x", "http://tunnel.example:80/x"},
      {"wss://tunnel.example/x?y#z", "https://tunnel.example/x?y#z"},
      {"HTTP://Tunnel.Example", "http://Tunnel.Example"},
  };
  for (const auto& [address, want] : cases) {
    auto u = serverURL(address);
    ASSERT_TRUE(u) << address << ": " << u.error().Text();
    EXPECT_EQ(u->buffer(), want);
  }
}

TEST(IsLoopback, Hosts) {
  // The false cases include forms the function does not normalize: brackets, a port, a trailing
  // dot, upper case, unspecified addresses and a v4-mapped address outside 127.
  const std::pair<std::string, bool> cases[] = {
      {"localhost", true},       {"127.0.0.1", true},  {"127.1.2.3", true},
      {"::1", true},             {"::ffff:127.0.0.1", true}, {"0:0:0:0:0:0:0:1", true},
      {"LOCALHOST", false},      {"0.0.0.0", false},   {"192.0.2.10", false},
      {"devbox", false},         {"[::1]", false},     {"::", false},
      {"::ffff:192.0.2.10", false}, {"128.0.0.1", false}, {"", false},
      {"localhost.", false},     {"127.0.0.1:80", false},
  };
  for (const auto& [host, want] : cases) EXPECT_EQ(isLoopback(host), want) << host;
}

TEST(DialAddress, DefaultPortsAndBrackets) {
  // The last case has an empty port after the colon, which counts as no port, so the default
  // applies.
  const std::pair<std::string, std::string> cases[] = {
      {"http://localhost:3000", "localhost:3000"}, {"http://192.0.2.10", "192.0.2.10:80"},
      {"https://192.0.2.10", "192.0.2.10:443"},    {"http://[::1]:3000", "[::1]:3000"},
      {"http://[::1]", "[::1]:80"},                {"https://[::1]/app", "[::1]:443"},
      {"http://localhost:/", "localhost:80"},
  };
  for (const auto& [url, want] : cases) {
    auto u = ParseURL(url);
    ASSERT_TRUE(u) << url << ": " << u.error().Text();
    EXPECT_EQ(DialAddress(*u), want) << url;
  }
}

// A failure is recorded with EXPECT rather than ASSERT, and an empty url is returned, so the
// calling test goes on and fails at its later checks.
boost::urls::url MustParse(const std::string& text) {
  auto u = ParseUpstream(text);
  EXPECT_TRUE(u) << text << ": " << u.error().Text();
  return u ? *u : boost::urls::url();
}

TEST(Reachable, ConnectsClosesAndSendsNothing) {
  for (const std::string host : {"127.0.0.1", "[::1]"}) {
    SCOPED_TRACE(host);
    // Port 0 lets the system pick a free port, which is then read back from the listener's
    // address.
    auto ln = net::ListenTCP(host + ":0");
    // IPv6 is skipped only when listening on it fails; IPv4 must always work.
    if (!ln && host == "[::1]") continue;  // no IPv6 loopback on this machine
    ASSERT_TRUE(ln) << ln.error().Text();
    std::string port = (*net::SplitHostPort((*ln)->Address().text)).second;

    // The accept comes after Reachable has returned. This works because TCP completes the
    // handshake into the listen queue before any accept.
    EXPECT_FALSE(Reachable(base::Stop(), MustParse("http://" + host + ":" + port)));
    auto peer = (*ln)->Accept();
    ASSERT_TRUE(peer) << peer.error().Text();
    (*peer)->SetReadDeadline(base::Now() + 30s);
    std::byte buf[16];
    auto n = (*peer)->Read(buf);
    // Since the probe closed without writing, the read must end with EndOfData and not return any
    // bytes.
    ASSERT_FALSE(n) << "the probe sent " << *n << " bytes";
    EXPECT_TRUE(n.error().Is(base::Kind::EndOfData)) << n.error().Text();
  }
}

TEST(Reachable, NothingListening) {
  // The listener is closed right after it picks a port, which leaves that port with nothing
  // listening, so the connect is refused.
  auto ln = net::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(ln) << ln.error().Text();
  std::string addr = (*ln)->Address().text;
  (*ln)->Close();

  base::Error err = Reachable(base::Stop(), MustParse("http://" + addr + "/app"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "dial tcp " + addr + ": connect: connection refused");
}

// The listener stays open, so only the cancelled stop can make the probe fail, and it must report
// Canceled, not Timeout.
TEST(Reachable, StoppedBeforeItStarts) {
  auto ln = net::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(ln) << ln.error().Text();
  base::Stop stop;
  stop.Cancel();
  base::Error err = Reachable(stop, MustParse("http://" + (*ln)->Address().text));
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(base::Kind::Canceled)) << err.Text();
  EXPECT_FALSE(err.Is(base::Kind::Timeout)) << err.Text();
}

// A listener whose accept queue is full and never drained: a further connection attempt gets
// no answer, so only the probe's own time limit ends it.
class SilentListener {
 public:
  // With a backlog of 0, nonblocking connects are made until one stays unwritable for 200 ms.
  // full_ is set only then; if none of the 16 attempts stalls, the test skips.
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // If socket, bind or listen fails, port_ stays 0 and full_ stays false, so the test is skipped
    // rather than run.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 0) != 0) return;
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Fill the queue until an attempt stays unanswered.
    for (int i = 0; i < 16; ++i) {
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      // The fillers stay open until the destructor runs, which keeps the queue full while the
      // probe runs.
      fillers_.push_back(c);
      ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      pollfd p{c, POLLOUT, 0};
      // poll returns 0 when no event arrived within 200 ms, meaning this connection attempt went
      // unanswered.
      if (::poll(&p, 1, 200) == 0) {
        full_ = true;
        return;
      }
    }
  }
  ~SilentListener() {
    for (int c : fillers_) ::close(c);
    ::close(fd_);
  }
  bool full() const { return full_; }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  bool full_ = false;
  std::vector<int> fillers_;
};

TEST(Reachable, GivesUpAtItsTimeLimit) {
  SilentListener silent;
  if (!silent.full()) GTEST_SKIP() << "this system answers every connection attempt";
  std::string addr = "127.0.0.1:" + std::to_string(silent.port());
  base::Error err = Reachable(base::Stop(), MustParse(addr));
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(base::Kind::Timeout)) << err.Text();
  EXPECT_EQ(err.Text(), "dial tcp " + addr + ": i/o timeout");
}

}  // namespace
}  // namespace ironwharf::agent
