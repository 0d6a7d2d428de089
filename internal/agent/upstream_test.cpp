/*
 * Tests the upstream proxy piece by piece and end to end. statusWriter, hostHandlingFor and
 * rewriteUpstream are checked directly against tables of cases. The end-to-end tests put a Front
 * (which serves one tunnel through its proxy) in front of a raw or real upstream service and speak
 * raw HTTP to it as a visitor would. They check the Host choice, per-tunnel connection pools,
 * forwarding fields, untouched compressed bodies, self-signed HTTPS, the LocalServiceDown page, a
 * body cut short and streamed events. Front::Close returns the serving records, which carry the
 * status, outcome and error the serving layer kept for each request.
 */
#include "internal/agent/upstream.h"

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "internal/agent/front_test.h"
#include "internal/net/raw_upstream_test.h"
#include "internal/net/selfsigned.h"
#include "internal/net/server.h"
#include "internal/net/target.h"
#include "internal/net/tls.h"

namespace ironwharf::agent {
namespace {

using namespace std::chrono_literals;
using net::proxytest::RawUpstream;
using net::proxytest::RequestHead;
using net::proxytest::UpstreamConn;
using net::testing::RawClient;
using net::testing::TestServer;
using testing::Front;
using testing::MakeTunnel;

// A writer that keeps what it is given.
class KeepingWriter final : public net::ResponseWriter {
 public:
  base::HeaderMap& Header() override { return header; }
  // Every status is kept in order, so a test can see that statusWriter passes each WriteHeader
  // call on, not only the last.
  void WriteHeader(int s) override { statuses.push_back(s); }
  base::Result<size_t> Write(std::span<const std::byte> d) override {
    body.append(reinterpret_cast<const char*>(d.data()), d.size());
    return d.size();
  }
  base::HeaderMap header;
  std::vector<int> statuses;
  std::string body;
};

// A body with no header first makes statusWriter report 200. Two WriteHeader calls (an
// informational 103, then 404) leave the last one recorded, while both reach the inner writer
// along with the header set through Header().
TEST(StatusWriter, RecordsTheLastStatusAndImpliesOKForABodyAlone) {
  {
    KeepingWriter inner;
    statusWriter sw(inner);
    EXPECT_EQ(sw.status, 0);
    ASSERT_TRUE(sw.Write("abc"));
    EXPECT_EQ(sw.status, 200);
    EXPECT_EQ(inner.body, "abc");
    EXPECT_EQ(sw.Unwrap(), &inner);
  }
  {
    KeepingWriter inner;
    statusWriter sw(inner);
    sw.Header().Set("X-A", "1");
    sw.WriteHeader(103);
    sw.WriteHeader(404);
    ASSERT_TRUE(sw.Write("x"));
    EXPECT_EQ(sw.status, 404);
    EXPECT_EQ(inner.statuses, (std::vector<int>{103, 404}));
    EXPECT_EQ(inner.header.Get("X-A"), "1");
  }
}

TEST(HostHandling, FollowsTheModeAndWhetherTheUpstreamIsThisMachine) {
  struct Case {
    std::string mode, target;
    hostHandling want;
  };
  const Case cases[] = {
      {"", "3000", {false, true, true}},
      {"", "http://192.0.2.10:3000", {true, false, false}},
      {"rewrite", "127.0.0.1:3000", {true, false, true}},
      {"rewrite", "devbox:3000", {true, false, false}},
      {"preserve", "[::1]:3000", {false, false, false}},
      {"preserve", "192.0.2.10", {false, false, false}},
  };
  for (const auto& c : cases) {
    Tunnel t;
    // The targets are all valid, so the parse result is dereferenced without a check.
    t.upstream = *ParseUpstream(c.target);
    t.host_header = c.mode;
    EXPECT_EQ(hostHandlingFor(t), c.want) << "mode \"" << c.mode << "\", target " << c.target;
  }
}

// Traces of joinPaths: "/app" + "/x" has one slash, so it is concatenated to "/app/x"; "/app/" +
// "/x" has two, so one is dropped; "/" + "//x/y" drops only one, giving "//x/y". An empty upstream
// path with "*" or an absolute target that has no path gives "" + "/" + "" = "/". The upstream
// query comes before the request's, joined by "&". A bare "?" adds nothing, and the user info,
// fragment and a target's own host are dropped.
TEST(RewriteUpstream, JoinsPathsAndQueriesOfUpstreamAndRequest) {
  struct Case {
    std::string upstream, target, want;
  };
  const Case cases[] = {
      {"http://127.0.0.1:3000", "/", "http://127.0.0.1:3000/"},
      {"http://127.0.0.1:3000", "/a/b?x=1", "http://127.0.0.1:3000/a/b?x=1"},
      {"http://127.0.0.1:3000/app", "/", "http://127.0.0.1:3000/app/"},
      {"http://127.0.0.1:3000/app", "/x", "http://127.0.0.1:3000/app/x"},
      {"http://127.0.0.1:3000/app/", "/x", "http://127.0.0.1:3000/app/x"},
      {"http://127.0.0.1:3000/app?key=k", "/x?y=2", "http://127.0.0.1:3000/app/x?key=k&y=2"},
      {"http://127.0.0.1:3000/?key=k", "/x", "http://127.0.0.1:3000/x?key=k"},
      {"http://127.0.0.1:3000", "/x?", "http://127.0.0.1:3000/x"},
      {"http://127.0.0.1:3000/a%20b", "/c%2Fd%3F?q=%26", "http://127.0.0.1:3000/a%20b/c%2Fd%3F?q=%26"},
      {"https://user:pw@[::1]:8443/base#frag", "/p", "https://[::1]:8443/base/p"},
      {"http://localhost", "/p", "http://localhost/p"},
      {"http://127.0.0.1:3000/", "/x?", "http://127.0.0.1:3000/x"},
      {"http://127.0.0.1:3000/", "//x/y?a=1", "http://127.0.0.1:3000//x/y?a=1"},
      {"http://127.0.0.1:3000", "https://u@other.example:1/z?q=1", "http://127.0.0.1:3000/z?q=1"},
      {"https://user:pw@[::1]:8443#frag", "/p?x", "https://[::1]:8443/p?x"},
      {"http://127.0.0.1:3000", "*", "http://127.0.0.1:3000/"},
      {"http://127.0.0.1:3000", "http://other.example", "http://127.0.0.1:3000/"},
  };
  for (const auto& c : cases) {
    Tunnel cfg;
    cfg.upstream = *ParseUpstream(c.upstream);
    tunnel t(cfg);
    net::Request in;
    in.url = *net::ParseRequestTarget("GET", c.target);
    in.host = "public.example";
    // out starts as a copy of in, so the only differences are what rewriteUpstream changes.
    net::Request out = in;
    rewriteUpstream(t, out, in);
    EXPECT_EQ(out.url.buffer(), c.want) << c.upstream << " + " << c.target;
  }
}

// A keep-alive service that answers every request with the Host it got and counts connections.
RawUpstream HostEcho() {
  // The service keeps reading requests on the same connection and frames each answer with
  // Content-Length, so one connection can serve several requests; this is what makes the
  // accepted-connection counts meaningful.
  return RawUpstream([](UpstreamConn& c) {
    RequestHead h;
    while (c.ReadHead(h)) {
      std::string body = h.header.Get("Host");
      if (!c.Send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body)) return;
    }
  });
}

// Each call opens a fresh visitor connection to the front and returns the body, which is the Host
// the service received.
std::string GetHost(const std::string& front, std::string_view public_host) {
  RawClient v(front);
  v.Send("GET /h HTTP/1.1\r\nHost: " + std::string(public_host) + "\r\n\r\n");
  return v.ReadResponse().body;
}

// rewriteUpstream loads rewrite_host on every request, so flipping it between requests changes the
// next one with the same proxy. With it off, the public name passes through. With it on, the
// transport sends the upstream's own host and port, here "localhost:" plus the port, because a
// bare port goes to localhost.
TEST(UpstreamProxy, HostIsThePublicNameOrTheUpstreamsOwnByTheFlagOfEachRequest) {
  RawUpstream up = HostEcho();
  // The port is everything after the last colon of the service's address.
  std::string port = up.addr().substr(up.addr().rfind(':') + 1);
  // A bare port, as the user types it, goes to localhost.
  auto t = MakeTunnel(port, false);
  t->proxy = newUpstreamProxy(*t, nullptr, nullptr);
  Front front(*t);
  EXPECT_EQ(GetHost(front.addr(), "pub.example.net"), "pub.example.net");
  t->rewrite_host = true;
  EXPECT_EQ(GetHost(front.addr(), "pub.example.net"), "localhost:" + port);

  auto t2 = MakeTunnel(up.addr(), true);
  t2->proxy = newUpstreamProxy(*t2, nullptr, nullptr);
  Front front2(*t2);
  EXPECT_EQ(GetHost(front2.addr(), "pub.example.net"), up.addr());
}

// Every newUpstreamProxy call builds its own transport, so b cannot use a's idle connection and
// opens a second one. The third and fourth requests then reuse the idle connections, and the count
// stays at 2.
TEST(UpstreamProxy, EachTunnelKeepsAndReusesConnectionsOfItsOwn) {
  RawUpstream up = HostEcho();
  auto a = MakeTunnel(up.addr(), true);
  a->proxy = newUpstreamProxy(*a, nullptr, nullptr);
  auto b = MakeTunnel(up.addr(), true);
  b->proxy = newUpstreamProxy(*b, nullptr, nullptr);
  Front fa(*a), fb(*b);
  GetHost(fa.addr(), "x");
  EXPECT_EQ(up.accepted(), 1);
  GetHost(fb.addr(), "x");
  EXPECT_EQ(up.accepted(), 2) << "two tunnels shared a connection";
  GetHost(fa.addr(), "x");
  GetHost(fb.addr(), "x");
  EXPECT_EQ(up.accepted(), 2) << "an idle connection was not reused";
}

// Only the three X-Forwarded fields are copied, each with all its values in their order;
// "Forwarded" is dropped. A request that carries none of them gets none, and no User-Agent is
// added either.
TEST(UpstreamProxy, ForwardingFieldsReachTheServiceExactlyAsTheyCame) {
  std::mutex mu;
  std::vector<RequestHead> seen;
  RawUpstream up([&](UpstreamConn& c) {
    RequestHead h;
    while (c.ReadHead(h)) {
      {
        std::lock_guard lock(mu);
        seen.push_back(h);
      }
      if (!c.Send("HTTP/1.1 204 No Content\r\n\r\n")) return;
    }
  });
  auto t = MakeTunnel(up.addr(), false);
  t->proxy = newUpstreamProxy(*t, nullptr, nullptr);
  Front front(*t);
  RawClient v(front.addr());
  v.Send(
      "GET /a HTTP/1.1\r\nHost: pub.example\r\nForwarded: for=198.51.100.1\r\n"
      "X-Forwarded-For: 198.51.100.1\r\nX-Forwarded-For: 203.0.113.5, 10.0.0.1\r\n"
      "X-Forwarded-Host: pub.example\r\nX-Forwarded-Proto: https\r\n\r\n");
  EXPECT_EQ(v.ReadResponse().status, 204);
  v.Send("GET /b HTTP/1.1\r\nHost: pub.example\r\n\r\n");
  EXPECT_EQ(v.ReadResponse().status, 204);
  front.Close();

  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), 2u);
  const base::HeaderMap& first = seen[0].header;
  EXPECT_FALSE(first.Has("Forwarded"));
  ASSERT_TRUE(first.Values("X-Forwarded-For"));
  EXPECT_EQ(*first.Values("X-Forwarded-For"), (std::vector<std::string>{"198.51.100.1", "203.0.113.5, 10.0.0.1"}));
  EXPECT_EQ(first.Get("X-Forwarded-Host"), "pub.example");
  EXPECT_EQ(first.Get("X-Forwarded-Proto"), "https");
  // Nothing of the agent's own is added.
  const base::HeaderMap& second = seen[1].header;
  for (const char* f : {"Forwarded", "X-Forwarded-For", "X-Forwarded-Host", "X-Forwarded-Proto", "User-Agent"}) {
    EXPECT_FALSE(second.Has(f)) << f;
  }
}

// The transport neither asks for compression nor decodes. The visitor's Accept-Encoding therefore
// reaches the service unchanged, and none is added when the visitor sent none, while the gzip body
// and its Content-Encoding come back byte for byte.
TEST(UpstreamProxy, AGzipBodyArrivesByteForByteWithItsEncoding) {
  static const unsigned char kGzip[] = {
      0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x03, 0x4b, 0xce, 0xcf, 0x2d, 0x28, 0x4a, 0x2d, 0x2e, 0x4e,
      0x4d, 0x51, 0x48, 0x2f, 0x4a, 0x4d, 0x2d, 0xc9, 0xcc, 0x4b, 0x2f, 0x56, 0x48, 0x2b, 0xca, 0xcf, 0x55, 0x28, 0xc9,
      0x48, 0x55, 0xc8, 0xc9, 0x4f, 0x4e, 0xcc, 0x51, 0x28, 0x4e, 0x2d, 0x2a, 0xcb, 0x4c, 0x4e, 0xe5, 0x4a, 0x1e, 0x55,
      0x3b, 0xaa, 0x76, 0x54, 0x2d, 0x45, 0x6a, 0x01, 0xae, 0xe1, 0x11, 0x2f, 0x70, 0x03, 0x00, 0x00};
  const std::string gzip(reinterpret_cast<const char*>(kGzip), sizeof kGzip);
  std::mutex mu;
  std::vector<std::string> accept_encodings;
  TestServer up([&](net::ResponseWriter& w, net::Request& r) {
    {
      std::lock_guard lock(mu);
      // "(none)" tells a missing header apart from an empty one.
      accept_encodings.push_back(r.header.Has("Accept-Encoding") ? r.header.Get("Accept-Encoding") : "(none)");
    }
    w.Header().Set("Content-Encoding", "gzip");
    w.Header().Set("Content-Type", "text/plain");
    (void)w.Write(gzip);
  });
  auto t = MakeTunnel(up.addr(), true);
  t->proxy = newUpstreamProxy(*t, nullptr, nullptr);
  Front front(*t);
  RawClient v(front.addr());
  v.Send("GET /z HTTP/1.1\r\nHost: pub.example\r\nAccept-Encoding: gzip, br\r\n\r\n");
  auto res = v.ReadResponse();
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.header.Get("Content-Encoding"), "gzip");
  EXPECT_EQ(res.body, gzip);
  v.Send("GET /z HTTP/1.1\r\nHost: pub.example\r\n\r\n");
  EXPECT_EQ(v.ReadResponse().body, gzip);
  front.Close();
  std::lock_guard lock(mu);
  EXPECT_EQ(accept_encodings, (std::vector<std::string>{"gzip, br", "(none)"}));
}

// A listener that runs the TLS server handshake on every connection it accepts.
class TLSListener final : public net::Listener {
 public:
  TLSListener(std::unique_ptr<net::Listener> tcp, std::shared_ptr<net::TLSServerConfig> cfg)
      : tcp_(std::move(tcp)), cfg_(std::move(cfg)) {}
  // A connection whose handshake fails, or takes more than 10 s, is skipped instead of ending
  // Serve. Only a failing TCP accept, as after Close, is returned.
  base::Result<std::unique_ptr<net::Conn>> Accept() override {
    for (;;) {
      auto c = tcp_->Accept();
      if (!c) return c;
      auto t = net::ServerTLS(std::move(*c), cfg_, base::Stop().WithTimeout(10s));
      if (t) return t;
    }
  }
  base::Error Close() override { return tcp_->Close(); }
  net::Addr Address() const override { return tcp_->Address(); }

 private:
  std::unique_ptr<net::Listener> tcp_;
  std::shared_ptr<net::TLSServerConfig> cfg_;
};

// The service's certificate is self-signed and is still accepted. The body echoes the Host the
// service got, which is its own address because this tunnel rewrites Host.
TEST(UpstreamProxy, AnHttpsServiceWithASelfMadeCertificateIsServed) {
  // mkdtemp fills in the X's in place, so dir_template then holds the real directory, which is
  // removed at the end.
  char dir_template[] = "/tmp/iw-upstream-tls-XXXXXX";
  ASSERT_TRUE(mkdtemp(dir_template));
  auto files = net::WriteSelfSignedCert(dir_template, {"localhost", "127.0.0.1"});
  ASSERT_TRUE(files) << files.error().Text();
  auto cfg = net::LoadTLSServerConfig(files->cert_file, files->key_file);
  ASSERT_TRUE(cfg) << cfg.error().Text();
  auto tcp = net::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(tcp);
  TLSListener ln(std::move(*tcp), *cfg);
  net::Server server([](net::ResponseWriter& w, net::Request& r) {
    (void)w.Write("secure hello for " + r.host);
  });
  // server.Close near the end makes Serve return, so this thread's join at scope exit can finish.
  std::jthread serving([&] { server.Serve(ln); });

  auto t = MakeTunnel("https://" + ln.Address().text, true);
  t->proxy = newUpstreamProxy(*t, nullptr, nullptr);
  Front front(*t);
  RawClient v(front.addr());
  v.Send("GET / HTTP/1.1\r\nHost: pub.example\r\n\r\n");
  auto res = v.ReadResponse();
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "secure hello for " + ln.Address().text);
  auto served = front.Close();
  ASSERT_EQ(served.size(), 1u);
  // An empty error in the serving record means the request reached the service.
  EXPECT_FALSE(served[0].err) << served[0].err.Text();
  server.Close();
  std::system(("rm -rf " + std::string(dir_template)).c_str());
}

// Port 1 has nothing listening, so the error handler runs. It answers 502 with Retry-After 5: as
// plain text by default, and as HTML when the visitor accepts text/html.
TEST(UpstreamProxy, NothingListeningGivesTheLocalServiceDownPage) {
  auto t = MakeTunnel("127.0.0.1:1", true);
  t->proxy = newUpstreamProxy(*t, nullptr, nullptr);
  Front front(*t);
  RawClient v(front.addr());
  v.Send("GET /page HTTP/1.1\r\nHost: pub.example\r\n\r\n");
  auto plain = v.ReadResponse();
  EXPECT_EQ(plain.status, 502);
  EXPECT_EQ(plain.header.Get("Retry-After"), "5");
  EXPECT_EQ(plain.header.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(plain.body, "ironwharf: the local service behind this tunnel did not answer\n");
  v.Send("GET /page HTTP/1.1\r\nHost: pub.example\r\nAccept: text/html\r\n\r\n");
  auto html = v.ReadResponse();
  EXPECT_EQ(html.status, 502);
  EXPECT_EQ(html.header.Get("Retry-After"), "5");
  EXPECT_EQ(html.header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(html.body.find("The site behind this tunnel is not answering"), std::string::npos);

  auto served = front.Close();
  ASSERT_EQ(served.size(), 2u);
  for (const auto& s : served) {
    EXPECT_EQ(s.outcome, net::ProxyOutcome::kFailed);
    EXPECT_EQ(s.status, 502);
    // A set error shows that the error handler found the statusWriter by walking the Unwrap chain
    // of writers.
    EXPECT_TRUE(s.err) << "the error was not left for the serving layer";
  }
}

// The head promises 1,000,000 bytes, but the service sends 100,000 and closes. The visitor has
// already received a 200, so its answer can only be cut short. The outcome is kAborted, and the
// error stays empty, since no error was stored for a cut answer.
TEST(UpstreamProxy, AServiceThatDiesMidBodyCutsTheVisitorsAnswer) {
  RawUpstream up([](UpstreamConn& c) {
    RequestHead h;
    if (!c.ReadHead(h)) return;
    c.Send("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 1000000\r\n\r\n" + std::string(100000, 'y'));
  });
  auto t = MakeTunnel(up.addr(), true);
  t->proxy = newUpstreamProxy(*t, nullptr, nullptr);
  Front front(*t);
  RawClient v(front.addr());
  v.Send("GET /file HTTP/1.1\r\nHost: pub.example\r\n\r\n");
  std::string head = v.ReadUntil("\r\n\r\n");
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
  std::string body = v.ReadToEnd();
  EXPECT_GT(body.size(), 0u);
  EXPECT_LT(body.size(), 1000000u);
  auto served = front.Close();
  ASSERT_EQ(served.size(), 1u);
  EXPECT_EQ(served[0].outcome, net::ProxyOutcome::kAborted);
  EXPECT_FALSE(served[0].err) << "a broken answer is no failure to reach the service";
}

TEST(UpstreamProxy, AServerSentEventStreamArrivesEventByEvent) {
  std::atomic<bool> first_seen{false}, waited_in_vain{false};
  TestServer up([&](net::ResponseWriter& w, net::Request&) {
    w.Header().Set("Content-Type", "text/event-stream");
    (void)w.Write("data: first\n\n");
    (void)net::Flush(w);
    // The service waits up to 200 × 50 ms = 10 s for the test to see the first event. If the proxy
    // held the flushed event back, first_seen never turns true and waited_in_vain records it.
    for (int i = 0; i < 200 && !first_seen; ++i) std::this_thread::sleep_for(50ms);
    if (!first_seen) waited_in_vain = true;
    (void)w.Write("data: second\n\n");
  });
  auto t = MakeTunnel(up.addr(), true);
  t->proxy = newUpstreamProxy(*t, nullptr, nullptr);
  Front front(*t);
  RawClient v(front.addr());
  v.Send("GET /events HTTP/1.1\r\nHost: pub.example\r\nAccept: text/event-stream\r\n\r\n");
  std::string first = v.ReadUntil("data: first\n\n");
  EXPECT_NE(first.find("data: first"), std::string::npos);
  first_seen = true;
  EXPECT_NE(v.ReadUntil("data: second\n\n").find("data: second"), std::string::npos);
  EXPECT_FALSE(waited_in_vain) << "the first event waited for the stream to go on";
}

}  // namespace
}  // namespace ironwharf::agent
