/*
 * Tests the reverse proxy, first with unit checks of hop-by-hop removal and upgrade detection,
 * then end to end: a RawClient talks to a Front, which is a test server running the proxy, and
 * Front forwards to a scripted RawUpstream. Each upstream script runs on its own thread and
 * reports what it saw through Seen, latches or atomics. The test thread then checks both the
 * visitor's answer and the outcome that Front recorded.
 */
#include "internal/net/reverse_proxy.h"

#include <atomic>
#include <future>
#include <latch>

#include <gtest/gtest.h>

#include "internal/net/client.h"
#include "internal/net/raw_upstream_test.h"
#include "internal/net/testing_test.h"

namespace ironwharf::net {
namespace {

using namespace std::chrono_literals;
using proxytest::RawUpstream;
using proxytest::RequestHead;
using proxytest::UpstreamConn;
using testing::RawClient;
using testing::TestServer;

// Each proxy gets its own transport, so no connections are shared between tests.
std::shared_ptr<RoundTripper> NewTransport() { return std::make_shared<Transport>(); }

// A proxy in front of one upstream address, served by our own HTTP server, that remembers how
// each request ended.
class Front {
 public:
  // prepare runs on the visitor's writer before the proxy does.
  explicit Front(std::string upstream_addr, std::function<void(ReverseProxy&)> setup = {},
                 std::function<void(ResponseWriter&)> prepare = {})
      : upstream_(std::move(upstream_addr)) {
    proxy_.transport = NewTransport();
    proxy_.rewrite = [this](Request& out, const Request&) {
      boost::urls::url u("http://" + upstream_);
      u.set_encoded_path(out.url.encoded_path());
      if (out.url.has_query()) u.set_encoded_query(out.url.encoded_query());
      out.url = u;
    };
    // Runs after the defaults are in place, so a test can wrap the default rewrite or replace it.
    if (setup) setup(proxy_);
    // The outcome promise can be satisfied only once, so a Front serves exactly one proxied
    // request; a second one would make set_value throw.
    server_ = std::make_unique<TestServer>([this, prepare](ResponseWriter& w, Request& r) {
      if (prepare) prepare(w);
      ProxyOutcome o = proxy_.ServeHTTP(w, r);
      outcome_.set_value(o);
    });
  }
  const std::string& addr() const { return server_->addr(); }
  // How the (first) request ended; fails the test after a generous bound.
  ProxyOutcome Outcome() {
    // get_future may be called once per promise, so Outcome is called at most once per Front.
    auto f = outcome_.get_future();
    if (f.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "the proxy did not return";
      return ProxyOutcome::kFailed;
    }
    return f.get();
  }
  ReverseProxy& proxy() { return proxy_; }

 private:
  std::string upstream_;
  ReverseProxy proxy_;
  std::promise<ProxyOutcome> outcome_;
  std::unique_ptr<TestServer> server_;
};

// What an upstream script saw, handed to the test thread.
struct Seen {
  // The upstream script adds from its own thread while the test thread reads, so every access
  // takes the lock.
  std::mutex mu;
  std::vector<RequestHead> heads;
  void Add(const RequestHead& h) {
    std::lock_guard lock(mu);
    heads.push_back(h);
  }
  // When nothing was seen, this returns an empty head, so the later field checks fail instead of
  // indexing an empty vector.
  RequestHead First() {
    std::lock_guard lock(mu);
    return heads.empty() ? RequestHead{} : heads.front();
  }
};

// The second Connection line has a trailing comma, which yields an empty item that must be
// skipped. "keep-alive" is named as a token and Keep-Alive is in the fixed list, so it goes either
// way; only the two unrelated fields remain.
TEST(RemoveHopByHopHeaders, DropsTheListedFieldsAndThoseNamedInConnection) {
  base::HeaderMap h;
  h.Add("Connection", "keep-alive, X-Private");
  h.Add("Connection", " X-Other ,");
  h.Add("X-Private", "1");
  h.Add("X-Other", "2");
  for (const char* name : kHopByHopHeaders) h.Add(name, "v");
  h.Add("X-Kept", "3");
  h.Add("Content-Type", "text/plain");
  RemoveHopByHopHeaders(h);
  base::HeaderMap want;
  want.Add("X-Kept", "3");
  want.Add("Content-Type", "text/plain");
  EXPECT_EQ(h, want);
}

// The token check ignores case ("Upgrade" and "upgrade" both count), but the returned protocol
// keeps the case it was sent in. Without the token, or without an Upgrade field, the result is
// empty.
TEST(UpgradeType, NeedsUpgradeAmongTheConnectionTokens) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> fields;
    std::string want;
  };
  const Case cases[] = {
      {{{"Connection", "Upgrade"}, {"Upgrade", "websocket"}}, "websocket"},
      {{{"Connection", "keep-alive, upgrade"}, {"Upgrade", "WebSocket"}}, "WebSocket"},
      {{{"Upgrade", "websocket"}}, ""},
      {{{"Connection", "keep-alive"}, {"Upgrade", "websocket"}}, ""},
      {{{"Connection", "Upgrade"}}, ""},
  };
  for (const auto& c : cases) {
    base::HeaderMap h;
    for (const auto& [k, v] : c.fields) h.Add(k, v);
    EXPECT_EQ(UpgradeType(h), c.want) << h.Get("Connection");
  }
}

// Each side sends the fixed hop-by-hop fields, plus one private field named only through
// Connection. Neither kind may cross the proxy in either direction.
TEST(ReverseProxy, HopByHopFieldsStayOnTheirSideInBothDirections) {
  Seen seen;
  RawUpstream up([&](UpstreamConn& c) {
    RequestHead h;
    if (!c.ReadHead(h)) return;
    seen.Add(h);
    c.Send(
        "HTTP/1.1 200 OK\r\nConnection: X-Resp-Private\r\nX-Resp-Private: 1\r\n"
        "Keep-Alive: timeout=99\r\nProxy-Authenticate: Basic\r\nUpgrade: foo\r\n"
        "X-Resp-Kept: yes\r\nContent-Length: 2\r\n\r\nok");
  });
  Front front(up.addr());
  RawClient v(front.addr());
  v.Send(
      "GET /hop HTTP/1.1\r\nHost: public.example\r\nConnection: keep-alive, X-Private\r\n"
      "X-Private: secret\r\nKeep-Alive: timeout=5\r\nProxy-Connection: keep-alive\r\n"
      "Proxy-Authorization: Basic abc\r\nTe: trailers\r\nTrailer: X-T\r\nUpgrade: h2c\r\n"
      "X-Kept: yes\r\n\r\n");
  auto res = v.ReadResponse();
  EXPECT_EQ(front.Outcome(), ProxyOutcome::kAnswered);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "ok");
  EXPECT_EQ(res.header.Get("X-Resp-Kept"), "yes");
  for (const char* gone : {"X-Resp-Private", "Proxy-Authenticate", "Upgrade"}) {
    EXPECT_FALSE(res.header.Has(gone)) << gone;
  }
  // The front server may add its own Keep-Alive for its connection, so the test only requires that
  // the upstream's value did not pass.
  EXPECT_NE(res.header.Get("Keep-Alive"), "timeout=99");
  EXPECT_FALSE(res.header.HasToken("Connection", "X-Resp-Private"));

  RequestHead h = seen.First();
  EXPECT_EQ(h.header.Get("X-Kept"), "yes");
  for (const char* gone : {"X-Private", "Keep-Alive", "Proxy-Connection", "Proxy-Authorization", "Te",
                           "Trailer", "Upgrade", "User-Agent"}) {
    EXPECT_FALSE(h.header.Has(gone)) << gone << " in\n" << h.text;
  }
  EXPECT_FALSE(h.header.HasToken("Connection", "X-Private"));
}

TEST(ReverseProxy, FieldsTheHandlerSetFirstStayBesideTheServicesOwn) {
  RawUpstream up([&](UpstreamConn& c) {
    RequestHead h;
    if (!c.ReadHead(h)) return;
    c.Send("HTTP/1.1 200 OK\r\nVary: Accept\r\nX-Up: 1\r\nContent-Length: 2\r\n\r\nok");
  });
  // These fields are already in the writer when the proxy starts, so the proxy takes the merge
  // path. Upstream values are appended after them, which gives Vary the order Origin, Accept.
  Front front(up.addr(), {}, [](ResponseWriter& w) {
    w.Header().Set("Vary", "Origin");
    w.Header().Set("X-Pre", "yes");
  });
  RawClient v(front.addr());
  v.Send("GET / HTTP/1.1\r\nHost: public.example\r\n\r\n");
  auto res = v.ReadResponse();
  EXPECT_EQ(front.Outcome(), ProxyOutcome::kAnswered);
  EXPECT_EQ(res.body, "ok");
  EXPECT_EQ(res.header.Get("X-Pre"), "yes");
  EXPECT_EQ(res.header.Get("X-Up"), "1");
  const auto* vary = res.header.Values("Vary");
  ASSERT_NE(vary, nullptr);
  EXPECT_EQ(*vary, (std::vector<std::string>{"Origin", "Accept"}));
}

TEST(ReverseProxy, ForwardingFieldsAreGoneBeforeTheRewriteWhichWorksOnACopy) {
  Seen seen;
  RawUpstream up([&](UpstreamConn& c) {
    RequestHead h;
    if (!c.ReadHead(h)) return;
    seen.Add(h);
    c.Send("HTTP/1.1 204 No Content\r\n\r\n");
  });
  // The counts are atomics because the rewrite runs on the server's thread, while the assertions
  // run on the test thread.
  std::atomic<int> forwarding_in_out{-1}, forwarding_in_in{-1};
  std::string in_path_after;
  Front front(up.addr(), [&](ReverseProxy& p) {
    auto base_rewrite = p.rewrite;
    // The wrapper first counts forwarding fields on both requests: out should have 0, because they
    // were deleted before the rewrite, and in should still have all 4. It then addresses the
    // upstream and overrides Accept, showing that the rewrite's changes reach the upstream.
    p.rewrite = [&, base_rewrite](Request& out, const Request& in) {
      int n_out = 0, n_in = 0;
      for (const char* f : {"Forwarded", "X-Forwarded-For", "X-Forwarded-Host", "X-Forwarded-Proto"}) {
        n_out += out.header.Has(f);
        n_in += in.header.Has(f);
      }
      forwarding_in_out = n_out;
      forwarding_in_in = n_in;
      base_rewrite(out, in);
      out.header.Set("X-Added", "by-rewrite");
      out.header.Set("Accept", "changed");
    };
  });
  RawClient v(front.addr());
  v.Send(
      "GET /fw?q=1 HTTP/1.1\r\nHost: public.example\r\nForwarded: for=1.2.3.4\r\n"
      "X-Forwarded-For: 1.2.3.4\r\nX-Forwarded-Host: a.example\r\nX-Forwarded-Proto: https\r\n"
      "Accept: text/html\r\n\r\n");
  auto res = v.ReadResponse();
  EXPECT_EQ(res.status, 204);
  EXPECT_EQ(front.Outcome(), ProxyOutcome::kAnswered);
  EXPECT_EQ(forwarding_in_out, 0);
  EXPECT_EQ(forwarding_in_in, 4);
  RequestHead h = seen.First();
  EXPECT_EQ(h.target, "/fw?q=1");
  EXPECT_EQ(h.header.Get("X-Added"), "by-rewrite");
  EXPECT_EQ(h.header.Get("Accept"), "changed");
  EXPECT_FALSE(h.header.Has("Forwarded"));
  EXPECT_FALSE(h.header.Has("X-Forwarded-For"));
}

// ServeHTTP is called directly, and the request headers are compared before and after. Connection
// names X-P, so X-P is stripped from the copy only, and the rewrite's X-Added must not show up on
// the visitor's request.
TEST(ReverseProxy, TheVisitorsRequestIsLeftAsItCame) {
  RawUpstream up([&](UpstreamConn& c) {
    RequestHead h;
    if (c.ReadHead(h)) c.Send("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  });
  ReverseProxy proxy;
  proxy.transport = NewTransport();
  std::string addr = up.addr();
  proxy.rewrite = [&](Request& out, const Request&) {
    out.url = boost::urls::url("http://" + addr + "/elsewhere");
    out.header.Set("X-Added", "1");
  };
  base::HeaderMap before, after;
  std::string path_after;
  TestServer front([&](ResponseWriter& w, Request& r) {
    before = r.header;
    proxy.ServeHTTP(w, r);
    after = r.header;
    path_after = r.url.buffer();
  });
  RawClient v(front.addr());
  v.Send("GET /orig HTTP/1.1\r\nHost: h\r\nConnection: X-P\r\nX-P: 1\r\nX-Forwarded-For: 9.9.9.9\r\n\r\n");
  EXPECT_EQ(v.ReadResponse().status, 200);
  front.Close();
  EXPECT_EQ(before, after);
  EXPECT_TRUE(after.Has("X-P"));
  EXPECT_FALSE(after.Has("X-Added"));
  EXPECT_EQ(path_after, "/orig");
}

// Each case builds its own Front. With the handler, the visitor gets the handler's 503 and body;
// without it, a bare 502.
TEST(ReverseProxy, AFailedRoundTripGoesToTheErrorHandlerOrABare502) {
  // Nothing listens on port 1 of the loopback address.
  struct Case {
    bool with_handler;
    int want_status;
  };
  for (Case c : {Case{true, 503}, Case{false, 502}}) {
    Error got;
    Front front("127.0.0.1:1", [&](ReverseProxy& p) {
      if (c.with_handler) {
        p.error_handler = [&](ResponseWriter& w, Request& in, const Error& err) {
          got = err;
          w.Header().Set("X-Path", std::string(in.url.path()));
          w.WriteHeader(503);
          (void)w.Write("down");
        };
      }
    });
    RawClient v(front.addr());
    v.Send("GET /x HTTP/1.1\r\nHost: h\r\n\r\n");
    auto res = v.ReadResponse();
    EXPECT_EQ(front.Outcome(), ProxyOutcome::kFailed);
    EXPECT_EQ(res.status, c.want_status);
    if (c.with_handler) {
      EXPECT_TRUE(got) << "the handler got no error";
      EXPECT_EQ(res.body, "down");
      EXPECT_EQ(res.header.Get("X-Path"), "/x");
    }
  }
}

// The upstream switches to "echo": it answers every piece in upper case, and when the proxy
// ends its side, it writes "bye" and ends its own.
void EchoUpgrade(UpstreamConn& c, Seen& seen, std::string_view answer_protocol) {
  RequestHead h;
  if (!c.ReadHead(h)) return;
  seen.Add(h);
  c.Send("HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: " + std::string(answer_protocol) +
         "\r\nX-Switch: yes\r\n\r\n");
  // The buffered bytes are those already read past the request head. In the upgrade test, "hello"
  // arrives in the same write as the head, so it is echoed before any new read.
  std::string& buf = c.buffered();
  for (;;) {
    if (!buf.empty()) {
      std::string upper = buf;
      for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      buf.clear();
      if (!c.Send(upper)) return;
    }
    char tmp[1024];
    auto n = c.conn().Read(std::as_writable_bytes(std::span(tmp)));
    if (!n) {
      // Only a clean end from the proxy's side earns "bye". Any other read failure just ends the
      // script.
      if (n.error().Is(base::Kind::EndOfData)) c.Send("bye");
      return;
    }
    buf.append(tmp, *n);
  }
}

// Connection lists Upgrade after keep-alive, and the upstream answers "websocket" exactly, so the
// protocol check passes. The extra X-Switch field must reach the visitor in the 101 head.
TEST(ReverseProxy, AnUpgradeBecomesATwoWayStreamThatEndsHalfByHalf) {
  Seen seen;
  RawUpstream up([&](UpstreamConn& c) { EchoUpgrade(c, seen, "websocket"); });
  Front front(up.addr());
  RawClient v(front.addr());
  v.Send(
      "GET /socket HTTP/1.1\r\nHost: h\r\nConnection: keep-alive, Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\nhello");
  std::string head = v.ReadUntil("\r\n\r\n");
  EXPECT_TRUE(head.starts_with("HTTP/1.1 101 ")) << head;
  EXPECT_NE(head.find("X-Switch: yes"), std::string::npos) << head;
  // Sent right behind the head, before the switch: the bytes still reach the service.
  EXPECT_EQ(v.ReadN(5), "HELLO");
  v.Send("again");
  EXPECT_EQ(v.ReadN(5), "AGAIN");
  // The visitor ends its side; the service still gets to answer before it ends its own.
  ASSERT_FALSE(v.conn().CloseWrite());
  bool clean = false;
  EXPECT_EQ(v.ReadToEnd(&clean), "bye");
  EXPECT_TRUE(clean);
  EXPECT_EQ(front.Outcome(), ProxyOutcome::kUpgraded);

  RequestHead h = seen.First();
  EXPECT_EQ(h.header.Get("Upgrade"), "websocket");
  EXPECT_TRUE(h.header.HasToken("Connection", "upgrade"));
  // The key is looked up with different case than it was sent, so the header lookup is expected to
  // ignore case.
  EXPECT_EQ(h.header.Get("Sec-Websocket-Key"), "dGhlIHNhbXBsZSBub25jZQ==");
}

TEST(ReverseProxy, ASwitchToAnotherProtocolThanAskedIsRefused) {
  Seen seen;
  // The upstream switches to h2c while the visitor asked for websocket. The proxy refuses before
  // hijacking, so the error handler can still write a normal 502.
  RawUpstream up([&](UpstreamConn& c) { EchoUpgrade(c, seen, "h2c"); });
  Error got;
  Front front(up.addr(), [&](ReverseProxy& p) {
    p.error_handler = [&](ResponseWriter& w, Request&, const Error& err) {
      got = err;
      w.WriteHeader(502);
    };
  });
  RawClient v(front.addr());
  v.Send("GET /socket HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n");
  EXPECT_EQ(v.ReadResponse().status, 502);
  EXPECT_EQ(front.Outcome(), ProxyOutcome::kFailed);
  EXPECT_EQ(got.Text(), "backend tried to switch protocol \"h2c\" when \"websocket\" was requested");
}

// Streamed answers reach the visitor piece by piece: the service holds back its second piece until
// the visitor has seen the first, so an answer that waited for its end would never arrive.
class Streaming : public ::testing::TestWithParam<std::string> {};

// Run once with an event-stream type, and once with a plain type whose chunked answer has no
// declared length. The chunk size "b" is 11 in hex, the length of "data: one\n\n" (9 characters
// plus 2 newlines).
TEST_P(Streaming, EachPieceArrivesBeforeTheServiceSendsTheNext) {
  std::latch got_head(1), got_first(1);
  std::atomic<bool> waited_in_vain{false};
  RawUpstream up([&](UpstreamConn& c) {
    RequestHead h;
    if (!c.ReadHead(h)) return;
    c.Send("HTTP/1.1 200 OK\r\nContent-Type: " + GetParam() + "\r\nTransfer-Encoding: chunked\r\n\r\n");
    auto wait = [&](std::latch& l) {
      // Waits at most 200 × 50ms = 10s. On timeout it records the miss and sends anyway, so a
      // proxy that buffers fails the test instead of hanging it.
      for (int i = 0; i < 200 && !l.try_wait(); ++i) std::this_thread::sleep_for(50ms);
      if (!l.try_wait()) waited_in_vain = true;
    };
    wait(got_head);
    c.Send("b\r\ndata: one\n\n\r\n");
    wait(got_first);
    c.Send("b\r\ndata: two\n\n\r\n0\r\n\r\n");
  });
  Front front(up.addr());
  RawClient v(front.addr());
  v.Send("GET /events HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string head = v.ReadUntil("\r\n\r\n");
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
  got_head.count_down();
  std::string first = v.ReadUntil("data: one\n\n");
  EXPECT_NE(first.find("data: one"), std::string::npos);
  got_first.count_down();
  std::string rest = v.ReadUntil("0\r\n\r\n");
  EXPECT_NE(rest.find("data: two"), std::string::npos);
  EXPECT_FALSE(waited_in_vain) << "a piece was held back until the service went on";
  EXPECT_EQ(front.Outcome(), ProxyOutcome::kAnswered);
}

INSTANTIATE_TEST_SUITE_P(UnknownLengthOrEventStream, Streaming,
                         ::testing::Values("text/event-stream", "application/octet-stream"));

// The request body is chunked, and "8" is the length of "part-one". The visitor withholds the
// second chunk until the upstream has read the first, and the upstream answers "both" only if
// part-two arrived as well.
TEST(ReverseProxy, TheRequestBodyStreamsToTheServiceAsItArrives) {
  std::latch service_got_first(1);
  std::atomic<bool> first_in_time{false};
  RawUpstream up([&](UpstreamConn& c) {
    RequestHead h;
    if (!c.ReadHead(h)) return;
    if (!c.ReadUntil("part-one")) return;
    first_in_time = true;
    service_got_first.count_down();
    if (!c.ReadUntil("\r\n0\r\n\r\n")) return;
    bool both = c.buffered().find("part-two") != std::string::npos;
    c.Send(std::string("HTTP/1.1 200 OK\r\nContent-Length: ") + (both ? "4\r\n\r\nboth" : "4\r\n\r\nhalf"));
  });
  Front front(up.addr());
  RawClient v(front.addr());
  // The head and the first chunk go out together; the terminating chunk is held back.
  v.Send("POST /upload HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n8\r\npart-one\r\n");
  // The rest only once the service has the first piece.
  bool in_time = service_got_first.try_wait();
  for (int i = 0; i < 200 && !in_time; ++i) {
    std::this_thread::sleep_for(50ms);
    in_time = service_got_first.try_wait();
  }
  EXPECT_TRUE(in_time) << "the first piece did not reach the service on its own";
  v.Send("8\r\npart-two\r\n0\r\n\r\n");
  auto res = v.ReadResponse();
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "both");
  EXPECT_EQ(front.Outcome(), ProxyOutcome::kAnswered);
}

TEST(ReverseProxy, AnAnswerThatBreaksOffCutsTheVisitorsConnection) {
  RawUpstream up([&](UpstreamConn& c) {
    RequestHead h;
    if (!c.ReadHead(h)) return;
    // The upstream declares 1,000,000 bytes, sends 100,000 and then ends its script. The copy
    // therefore fails midway, and the declared length passes through untouched.
    c.Send("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n" + std::string(100000, 'x'));
  });
  Front front(up.addr());
  RawClient v(front.addr());
  v.Send("GET /big HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string head = v.ReadUntil("\r\n\r\n");
  EXPECT_NE(head.find("Content-Length: 1000000"), std::string::npos) << head;
  // The connection is cut, so reading to the end yields more than nothing but less than the
  // declared length.
  std::string body = v.ReadToEnd();
  EXPECT_GT(body.size(), 0u);
  EXPECT_LT(body.size(), 1000000u);
  EXPECT_EQ(front.Outcome(), ProxyOutcome::kAborted);
}

// A writer that keeps what it is given and can neither flush nor be cut off.
class KeepingWriter final : public ResponseWriter {
 public:
  // The test expects kCopyStopped with this writer, which means the proxy could neither flush it
  // nor cut it off.
  base::HeaderMap& Header() override { return header; }
  void WriteHeader(int s) override { status = s; }
  Result<size_t> Write(std::span<const std::byte> d) override {
    body.append(reinterpret_cast<const char*>(d.data()), d.size());
    return d.size();
  }
  base::HeaderMap header;
  int status = 0;
  std::string body;
};

// The proxy runs on the test thread with a hand-built request. The upstream declares 1000 bytes
// but sends 100, so the writer keeps those 100 bytes and then copying stops.
TEST(ReverseProxy, AWriterThatCannotBeCutJustStopsReceiving) {
  RawUpstream up([&](UpstreamConn& c) {
    RequestHead h;
    if (!c.ReadHead(h)) return;
    c.Send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(100, 'x'));
  });
  ReverseProxy proxy;
  proxy.transport = NewTransport();
  std::string addr = up.addr();
  proxy.rewrite = [&](Request& out, const Request&) { out.url = boost::urls::url("http://" + addr + "/big"); };
  Request r;
  r.url = boost::urls::url("/big");
  r.host = "h";
  KeepingWriter w;
  EXPECT_EQ(proxy.ServeHTTP(w, r), ProxyOutcome::kCopyStopped);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, std::string(100, 'x'));
}

TEST(ReverseProxy, AVisitorWhoLeavesCancelsTheOutgoingRequest) {
  std::latch service_saw_request(1);
  std::promise<bool> service_saw_end;
  RawUpstream up([&](UpstreamConn& c) {
    RequestHead h;
    if (!c.ReadHead(h)) return;
    // The upstream never answers and reads until its connection ends, so it can only finish if the
    // proxy closes the outgoing request.
    service_saw_request.count_down();
    // Never answers; the connection must end from the proxy's side.
    c.ReadToEnd();
    service_saw_end.set_value(true);
  });
  Front front(up.addr());
  {
    RawClient v(front.addr());
    v.Send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
    service_saw_request.wait();
  }  // the visitor goes away
  auto ended = service_saw_end.get_future();
  ASSERT_EQ(ended.wait_for(20s), std::future_status::ready) << "the outgoing request was not cancelled";
  EXPECT_EQ(front.Outcome(), ProxyOutcome::kFailed);
}

TEST(ReverseProxy, InformationalAnswersGoOnToTheVisitor) {
  RawUpstream up([&](UpstreamConn& c) {
    RequestHead h;
    if (!c.ReadHead(h)) return;
    // The 103 and the final answer arrive in one send, and the visitor must read them as two
    // separate answers.
    c.Send(
        "HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n"
        "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  Front front(up.addr());
  RawClient v(front.addr());
  v.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  auto hints = v.ReadResponse();
  EXPECT_EQ(hints.status, 103);
  EXPECT_EQ(hints.header.Get("Link"), "</style.css>; rel=preload");
  auto res = v.ReadResponse();
  EXPECT_EQ(res.status, 200);
  // The proxy restores the writer's fields after writing the 103, so Link must not leak into the
  // final answer.
  EXPECT_FALSE(res.header.Has("Link"));
  EXPECT_EQ(res.body, "ok");
}

}  // namespace
}  // namespace ironwharf::net
