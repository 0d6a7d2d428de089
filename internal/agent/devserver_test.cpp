#include "internal/agent/devserver.h"

#include <gtest/gtest.h>

#include "internal/agent/front_test.h"
#include "internal/agent/upstream.h"
#include "internal/net/raw_upstream_test.h"

namespace ironwharf::agent {
namespace {

using net::testing::RawClient;
using net::testing::TestServer;
using testing::Front;
using testing::MakeTunnel;
using testing::Notices;

// "[::1]" has no port, so it does not split and keeps its brackets; only "[::1]:3000" loses them.
// Case is kept as given, and the empty text stays empty.
TEST(HostOnly, DropsThePortAndTheBracketsAndLeavesOtherTextsAlone) {
  const std::pair<std::string, std::string> cases[] = {
      {"pub.example.net:443", "pub.example.net"},
      {"Pub.Example.net:8080", "Pub.Example.net"},
      {"[::1]:3000", "::1"},
      {"pub.example.net", "pub.example.net"},
      {"[::1]", "[::1]"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(hostOnly(in), want) << in;
}

// "_next" counts after a leading prefix such as /base, but image and media paths stay excluded at
// any depth and after a prefix. "/next" without the underscore does not match.
TEST(NextInternal, MatchesInternalPathsAnywhereButNeverImagesOrMedia) {
  const std::pair<std::string, bool> cases[] = {
      {"/_next/static/chunks/app.js", true},
      {"/_next/webpack-hmr", true},
      {"/__nextjs_original-stack-frame", true},
      {"/base/_next/data/x.json", true},
      {"/_next/image", false},
      {"/_next/image?url=%2Fa.png", false},
      {"/_next/static/media/font.woff2", false},
      {"/_next/static/immutable/media/a.png", false},
      {"/app/_next/static/media/x", false},
      {"/next/static", false},
      {"/", false},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(nextInternal(path), want) << path;
}

// Only the client's malformed-response message quoting the bare word counts, and it still counts
// when wrapped in another error. An empty Error, another quoted word, or the bare word on its own
// are all rejected.
TEST(NextRefusedSocket, LooksForTheBareWordInTheClientsMessage) {
  EXPECT_FALSE(nextRefusedSocket(base::Error()));
  EXPECT_TRUE(nextRefusedSocket(base::Error::New("malformed HTTP response \"Unauthorized\"")));
  EXPECT_TRUE(nextRefusedSocket(
      base::Error::Wrap("read response", base::Error::New("malformed HTTP response \"Unauthorized\""))));
  EXPECT_FALSE(nextRefusedSocket(base::Error::New("malformed HTTP response \"Forbidden\"")));
  EXPECT_FALSE(nextRefusedSocket(base::Error::New("Unauthorized")));
}

// Fields are added in the given order, so a repeated name such as Origin ends up with several
// values in that order.
net::Request RequestWith(std::string_view path, std::string_view host,
                         std::vector<std::pair<std::string, std::string>> fields) {
  net::Request r;
  r.url = boost::urls::url(path);
  r.host = std::string(host);
  for (const auto& [k, v] : fields) r.header.Add(k, v);
  return r;
}

// Comparison ignores case, but the answer keeps the host as given ("PUB.example"). The ports must
// agree: 8443 against none gives "". X-Forwarded-Host wins over Host, even over "localhost:3000".
// An Origin of "null", a leading empty Origin, a missing Origin, an image path, a page path, and
// an empty Host without X-Forwarded-Host all give "".
TEST(OwnOrigin, GivesThePublicHostOnlyForInternalRequestsFromTheTunnelsOwnPages) {
  struct Case {
    std::string path, host;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string want;
  };
  const Case cases[] = {
      {"/_next/static/a.js", "pub.example", {{"Origin", "https://pub.example"}}, "pub.example"},
      {"/_next/static/a.js", "PUB.example", {{"Origin", "https://pub.EXAMPLE"}}, "PUB.example"},
      {"/_next/static/a.js", "pub.example:8443", {{"Origin", "https://pub.example:8443"}}, "pub.example:8443"},
      {"/_next/static/a.js", "pub.example:8443", {{"Origin", "https://pub.example"}}, ""},
      {"/_next/static/a.js", "", {{"Origin", "https://pub.example"}, {"X-Forwarded-Host", "pub.example"}}, "pub.example"},
      {"/_next/static/a.js", "localhost:3000", {{"Origin", "https://pub.example"}, {"X-Forwarded-Host", "pub.example"}},
       "pub.example"},
      {"/_next/static/a.js", "pub.example", {{"Origin", "https://other.example"}}, ""},
      {"/_next/static/a.js", "pub.example", {{"Origin", "null"}}, ""},
      {"/_next/static/a.js", "pub.example", {{"Origin", ""}, {"Origin", "https://pub.example"}}, ""},
      {"/_next/static/a.js", "pub.example", {}, ""},
      {"/_next/image", "pub.example", {{"Origin", "https://pub.example"}}, ""},
      {"/page", "pub.example", {{"Origin", "https://pub.example"}}, ""},
      {"/_next/static/a.js", "", {{"Origin", "https://pub.example"}}, ""},
  };
  // The failure message shows only the first field's value, which is the Origin in every case that
  // has fields.
  for (const auto& c : cases) {
    EXPECT_EQ(ownOrigin(RequestWith(c.path, c.host, c.fields)), c.want)
        << c.path << " host " << c.host << " origin " << (c.fields.empty() ? "-" : c.fields[0].second);
  }
}

TEST(AsLocal, SetsTheLocalOriginOnACopyAndNothingElse) {
  struct Case {
    std::string upstream, want;
  };
  const Case cases[] = {
      {"http://127.0.0.1:3000", "http://localhost:3000"},
      {"https://[::1]:8443/app", "https://localhost:8443"},
      {"http://devbox", "http://localhost"},
  };
  for (const auto& c : cases) {
    auto t = MakeTunnel(c.upstream, false);
    // The test calls only asLocal, so the layer is given no base round tripper and no callback.
    nextOrigin layer(nullptr, *t, nullptr);
    net::Request in = RequestWith("/_next/a.js", "pub.example",
                                  {{"Origin", "https://pub.example"}, {"Origin", "https://second"}, {"X-A", "1"}});
    net::Request local = layer.asLocal(in);
    ASSERT_TRUE(local.header.Values("Origin"));
    EXPECT_EQ(*local.header.Values("Origin"), std::vector<std::string>{c.want}) << c.upstream;
    EXPECT_EQ(local.host, "pub.example");
    EXPECT_EQ(local.header.Get("X-A"), "1");
    EXPECT_EQ(in.header.Get("Origin"), "https://pub.example") << "the original changed";
  }
}

TEST(Notices, ReadAsTheUserIsToldWithThePublicHostWithoutItsPort) {
  auto u = ParseUpstream("5173");
  ASSERT_TRUE(u);
  EXPECT_EQ(hostSwitchNotice(*u, "pub.example.net:443"),
            "http://localhost:5173 turned away requests for pub.example.net, as Vite and webpack dev servers do "
            "with names they do not know. It now gets its own name as Host, and the public one in "
            "X-Forwarded-Host. Choose the host header \"preserve\" to keep the public name.");
  EXPECT_EQ(nextOriginNotice(*ParseUpstream("127.0.0.1:3000"), "pub.example.net"),
            "Next.js at http://127.0.0.1:3000 allows hot reload only from its own address. Pages opened at "
            "pub.example.net now reach its dev endpoints as if from there; other sites stay shut out. Choose "
            "the host header \"preserve\" to leave this to allowedDevOrigins in next.config.js.");
  EXPECT_EQ(nextNotice("pub.example.net:8443"),
            "Next.js refused the hot-reload connection of pub.example.net. Pages load, but do not update when "
            "you edit. To allow it, add allowedDevOrigins: ['pub.example.net'] to next.config.js and restart "
            "next dev.");
}

// A body over given pieces that may end with an error instead of the end of data, and that
// tells whether it was closed.
class PieceBody final : public net::Body {
 public:
  // Each Read returns at most the rest of one piece, so a caller needs several reads to get past a
  // piece boundary. Consumed bytes are erased from the current piece, so a short buffer resumes
  // where it stopped. After the last piece every Read fails with end_, or with EndOfData when end_
  // is empty. Close only records that it was called, which lets a test see whether closing the
  // outer body reaches this one.
  PieceBody(std::vector<std::string> pieces, base::Error end) : pieces_(std::move(pieces)), end_(std::move(end)) {}
  base::Result<size_t> Read(std::span<std::byte> buf) override {
    if (i_ == pieces_.size()) return base::Fail(end_ ? end_ : base::Error::EndOfData());
    std::string& p = pieces_[i_];
    size_t n = std::min(buf.size(), p.size());
    std::memcpy(buf.data(), p.data(), n);
    p.erase(0, n);
    if (p.empty()) ++i_;
    return n;
  }
  base::Error Close() override {
    closed = true;
    return {};
  }
  bool closed = false;

 private:
  std::vector<std::string> pieces_;
  size_t i_ = 0;
  base::Error end_;
};

// The first case splits the text across reads and asks for 28 bytes, so sniffBody must read three
// times. A shorter body gives all of it, an empty body gives "", and n=13 over the 12-byte
// "Unauthorized" gives 12 bytes. A connection error after "Blocked" gives what was read before it.
TEST(SniffBody, PutsTheBytesBackAndKeepsHowTheBodyEnded) {
  struct Case {
    std::vector<std::string> pieces;
    base::Error end;
    size_t n;
    std::string want_head;
  };
  const std::string long_text = "Blocked request. This host (\"pub\") is not allowed.";
  const Case cases[] = {
      {{"Blo", "cked", " request. This host (\"pub\") is not allowed."}, {}, 28, long_text.substr(0, 28)},
      {{"short"}, {}, 28, "short"},
      {{}, {}, 28, ""},
      {{"Unauth", "orized"}, {}, 13, "Unauthorized"},
      {{"Blocked"}, base::Error::New("connection reset by peer"), 28, "Blocked"},
  };
  for (const auto& c : cases) {
    auto body = std::make_shared<PieceBody>(c.pieces, c.end);
    net::Response res;
    res.body = body;
    EXPECT_EQ(sniffBody(res, c.n), c.want_head);
    std::string whole;
    base::Error end;
    for (;;) {
      // The buffer is much smaller than the sniffed head, so the put-back bytes come back over
      // several reads before the rest of the body follows.
      std::byte buf[7];
      auto r = res.body->Read(buf);
      if (!r) {
        end = r.error();
        break;
      }
      whole.append(reinterpret_cast<const char*>(buf), *r);
    }
    std::string want_whole;
    for (const auto& p : c.pieces) want_whole += p;
    EXPECT_EQ(whole, want_whole);
    // The injected error must come back with its text unchanged once the put-back bytes run out;
    // otherwise the body must end with EndOfData, not with some other error.
    if (c.end) {
      EXPECT_EQ(end.Text(), c.end.Text());
    } else {
      EXPECT_TRUE(end.Is(base::Kind::EndOfData));
    }
    res.body->Close();
    EXPECT_TRUE(body->closed);
  }
}

// A stand-in for the webpack dev server: refuses every Host but its own address with a 403 whose
// body begins "Invalid Host header", except on /private (a 403 of the application's own) and
// /short (a 403 shorter than the longest signature).
class WebpackLike {
 public:
  // The body is read in full before anything else, so a POST's data can be echoed back ("page POST
  // second"). Only a Host equal to the server's own address passes. /private is longer than the
  // sniff length, and /short is shorter than the longest signature; neither begins with a
  // signature.
  WebpackLike()
      : server_([this](net::ResponseWriter& w, net::Request& r) {
          std::string body = net::ReadAll(*r.body).value_or("");
          std::string own;
          {
            std::lock_guard lock(mu_);
            hosts_.push_back(r.host);
            own = own_;
          }
          std::string path(r.url.path());
          if (path == "/private") {
            w.WriteHeader(403);
            (void)w.Write(std::string(5000, 'p'));
            return;
          }
          if (path == "/short") {
            w.WriteHeader(403);
            (void)w.Write("no");
            return;
          }
          if (r.host != own) {
            w.WriteHeader(403);
            (void)w.Write("Invalid Host header");
            return;
          }
          (void)w.Write("page " + r.method + " " + body);
        }) {
    // own_ is filled under the same lock the handler takes to read it.
    std::lock_guard lock(mu_);
    own_ = server_.addr();
  }
  const std::string& addr() const { return server_.addr(); }
  std::vector<std::string> Hosts() {
    std::lock_guard lock(mu_);
    return hosts_;
  }

 private:
  std::mutex mu_;
  std::string own_;
  std::vector<std::string> hosts_;
  TestServer server_;
};

// Only the host-switch callback is given to newUpstreamProxy, and it records each public host in
// notices.
struct FallbackTunnel {
  explicit FallbackTunnel(const std::string& addr) : t(MakeTunnel(addr, false)) {
    t->proxy = newUpstreamProxy(*t, notices.Callback(), nullptr);
  }
  Notices notices;
  std::unique_ptr<tunnel> t;
};

// The GET is refused for "pub.example:443" and, having no body, is repeated with the server's own
// address, so the visitor sees 200. The second GET goes to that address at once. The server
// therefore saw three requests, and one notice carries the public host with its port.
TEST(HostFallback, ARefusedGetIsRepeatedWithTheLocalNameAndLaterOnesGoThatWayAtOnce) {
  WebpackLike dev;
  FallbackTunnel ft(dev.addr());
  Front front(*ft.t);
  RawClient v(front.addr());
  v.Send("GET / HTTP/1.1\r\nHost: pub.example:443\r\n\r\n");
  auto res = v.ReadResponse();
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "page GET ");
  EXPECT_TRUE(ft.t->rewrite_host);
  EXPECT_EQ(ft.notices.Hosts(), std::vector<std::string>{"pub.example:443"});
  v.Send("GET / HTTP/1.1\r\nHost: pub.example:443\r\n\r\n");
  EXPECT_EQ(v.ReadResponse().status, 200);
  EXPECT_EQ(dev.Hosts(), (std::vector<std::string>{"pub.example:443", dev.addr(), dev.addr()}));
  EXPECT_EQ(ft.notices.Hosts().size(), 1u);
}

// A POST has a body, so it is not repeated. The visitor gets the refusal whole, but the tunnel
// still switches, and the next POST arrives with its body ("second") under the local name.
TEST(HostFallback, ARefusedPostReachesTheVisitorOnceAndTheNextGoesThrough) {
  WebpackLike dev;
  FallbackTunnel ft(dev.addr());
  Front front(*ft.t);
  RawClient v(front.addr());
  v.Send("POST /form HTTP/1.1\r\nHost: pub.example\r\nContent-Length: 5\r\n\r\nfirst");
  auto refused = v.ReadResponse();
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "Invalid Host header");
  EXPECT_TRUE(ft.t->rewrite_host);
  EXPECT_EQ(ft.notices.Hosts(), std::vector<std::string>{"pub.example"});
  v.Send("POST /form HTTP/1.1\r\nHost: pub.example\r\nContent-Length: 6\r\n\r\nsecond");
  auto res = v.ReadResponse();
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "page POST second");
}

// A new tunnel for each case starts with rewrite_host clear. A 403 whose body is not a signature,
// whether long or shorter than the sniff length, reaches the visitor whole, switches nothing and
// raises no notice.
TEST(HostFallback, OtherRefusalsPassUntouchedAndSwitchNothing) {
  WebpackLike dev;
  struct Case {
    std::string path;
    std::string want_body;
  };
  const Case cases[] = {{"/private", std::string(5000, 'p')}, {"/short", "no"}};
  for (const auto& c : cases) {
    FallbackTunnel ft(dev.addr());
    Front front(*ft.t);
    RawClient v(front.addr());
    v.Send("GET " + c.path + " HTTP/1.1\r\nHost: pub.example\r\n\r\n");
    auto res = v.ReadResponse();
    EXPECT_EQ(res.status, 403) << c.path;
    EXPECT_EQ(res.body, c.want_body) << c.path;
    EXPECT_FALSE(ft.t->rewrite_host) << c.path;
    EXPECT_TRUE(ft.notices.Hosts().empty()) << c.path;
  }
}

// With both callbacks null, the refusal reaches the visitor unchanged and rewrite_host stays
// false.
TEST(HostFallback, WithoutTheLayerARefusalReachesTheVisitor) {
  WebpackLike dev;
  auto t = MakeTunnel(dev.addr(), false);
  t->proxy = newUpstreamProxy(*t, nullptr, nullptr);
  Front front(*t);
  RawClient v(front.addr());
  v.Send("GET / HTTP/1.1\r\nHost: pub.example\r\n\r\n");
  auto res = v.ReadResponse();
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(res.body, "Invalid Host header");
  EXPECT_FALSE(t->rewrite_host);
}

// A stand-in for the Next.js dev server: refuses its /_next and /__nextjs resources to any Origin
// but its own local one with a 403 and the body "Unauthorized" ("Unauthorized\n" under /_next/newline/), and
// answers a foreign hot-reload connection with the bare word instead of an HTTP response.
class NextLike {
 public:
  // An empty Origin counts as allowed; any other Origin must equal local_ exactly. The hot-reload
  // path takes over the connection and writes raw bytes: the bare word for a foreign origin,
  // otherwise a 101 handshake followed by "hot". Under /_next/newline/ the refusal ends in a
  // newline, so it is not the whole kNextRefusalBody.
  NextLike()
      : server_([this](net::ResponseWriter& w, net::Request& r) {
          std::string origin = r.header.Get("Origin");
          std::string path(r.url.path());
          std::string local;
          {
            std::lock_guard lock(mu_);
            seen_.push_back(path + " " + origin);
            local = local_;
          }
          bool foreign = !origin.empty() && origin != local;
          if (path == "/_next/webpack-hmr") {
            auto c = net::Hijack(w);
            if (!c) return;
            (void)(*c)->Write(foreign ? std::string("Unauthorized")
                                      : std::string("HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n"
                                                    "Upgrade: websocket\r\n\r\nhot"));
            (*c)->Close();
            return;
          }
          (void)net::ReadAll(*r.body);
          if ((path.starts_with("/_next/") || path.starts_with("/__nextjs")) && foreign) {
            w.WriteHeader(403);
            (void)w.Write(path.starts_with("/_next/newline/") ? "Unauthorized\n" : "Unauthorized");
            return;
          }
          (void)w.Write("asset " + path);
        }) {
    std::lock_guard lock(mu_);
    local_ = "http://localhost:" + server_.addr().substr(server_.addr().rfind(':') + 1);
  }
  const std::string& addr() const { return server_.addr(); }
  std::string local() {
    std::lock_guard lock(mu_);
    return local_;
  }
  std::vector<std::string> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::string local_;
  std::vector<std::string> seen_;
  TestServer server_;
};

// Only the adoption callback is given, so any notice recorded here comes from the Next.js origin
// layer.
struct OriginTunnel {
  explicit OriginTunnel(const std::string& addr) : t(MakeTunnel(addr, false)) {
    t->proxy = newUpstreamProxy(*t, nullptr, adopted.Callback());
  }
  Notices adopted;
  std::unique_ptr<tunnel> t;
};

// The first asset is refused with the public origin and repeated with the local one. The next
// asset goes out with the local origin at once. /about is not an internal path, so it keeps the
// public origin. Seen lists these four requests in order, and exactly one notice is raised.
TEST(NextOrigin, AnOwnPagesRefusedRequestIsRepeatedWithTheLocalOriginAndLaterOnesGoThatWayAtOnce) {
  NextLike next;
  OriginTunnel ot(next.addr());
  Front front(*ot.t);
  RawClient v(front.addr());
  v.Send("GET /_next/static/chunks/app.js HTTP/1.1\r\nHost: pub.example\r\nOrigin: https://pub.example\r\n\r\n");
  auto res = v.ReadResponse();
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "asset /_next/static/chunks/app.js");
  EXPECT_TRUE(ot.t->local_origin);
  EXPECT_EQ(ot.adopted.Hosts(), std::vector<std::string>{"pub.example"});
  v.Send("GET /_next/static/chunks/b.js HTTP/1.1\r\nHost: pub.example\r\nOrigin: https://pub.example\r\n\r\n");
  EXPECT_EQ(v.ReadResponse().status, 200);
  // A page itself is never adapted.
  v.Send("GET /about HTTP/1.1\r\nHost: pub.example\r\nOrigin: https://pub.example\r\n\r\n");
  EXPECT_EQ(v.ReadResponse().status, 200);
  std::string local = next.local();
  EXPECT_EQ(next.Seen(), (std::vector<std::string>{
                             "/_next/static/chunks/app.js https://pub.example",
                             "/_next/static/chunks/app.js " + local,
                             "/_next/static/chunks/b.js " + local,
                             "/about https://pub.example",
                         }));
  EXPECT_EQ(ot.adopted.Hosts().size(), 1u);
}

// A foreign origin, an image path, a media path, and a refusal whose body is not exactly
// "Unauthorized" each reach the visitor as a 403 with no adoption. A fresh tunnel per case keeps
// local_origin clear.
TEST(NextOrigin, ForeignOriginsImagesMediaAndOtherBodiesAreNotAdapted) {
  NextLike next;
  struct Case {
    std::string path, origin, want_body;
  };
  const Case cases[] = {
      {"/_next/static/chunks/app.js", "https://evil.example", "Unauthorized"},
      {"/_next/image?url=%2Fa.png", "https://pub.example", "Unauthorized"},
      {"/_next/static/media/font.woff2", "https://pub.example", "Unauthorized"},
      {"/_next/newline/x.js", "https://pub.example", "Unauthorized\n"},
  };
  for (const auto& c : cases) {
    OriginTunnel ot(next.addr());
    Front front(*ot.t);
    RawClient v(front.addr());
    v.Send("GET " + c.path + " HTTP/1.1\r\nHost: pub.example\r\nOrigin: " + c.origin + "\r\n\r\n");
    auto res = v.ReadResponse();
    EXPECT_EQ(res.status, 403) << c.path;
    EXPECT_EQ(res.body, c.want_body) << c.path;
    EXPECT_FALSE(ot.t->local_origin) << c.path;
    EXPECT_TRUE(ot.adopted.Hosts().empty()) << c.path;
  }
}

// A request with a body is not repeated, so the visitor sees the refusal. local_origin is still
// set, so sending the same request again gets 200.
TEST(NextOrigin, ARefusedRequestWithABodyIsNotRepeatedButAdoptsAllTheSame) {
  NextLike next;
  OriginTunnel ot(next.addr());
  Front front(*ot.t);
  RawClient v(front.addr());
  const std::string req =
      "POST /__nextjs_original-stack-frame HTTP/1.1\r\nHost: pub.example\r\nOrigin: https://pub.example\r\n"
      "Content-Length: 2\r\n\r\n{}";
  v.Send(req);
  auto refused = v.ReadResponse();
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "Unauthorized");
  EXPECT_TRUE(ot.t->local_origin);
  v.Send(req);
  EXPECT_EQ(v.ReadResponse().status, 200);
}

// The bare-word reply reaches the layer as a client error that it recognises. It repeats the
// connection with the local origin, so the visitor gets the 101 and "hot", and the one served
// request ends as kUpgraded.
TEST(NextOrigin, AHotReloadConnectionRefusedWithTheBareWordIsRepeatedWithTheLocalOrigin) {
  NextLike next;
  OriginTunnel ot(next.addr());
  Front front(*ot.t);
  RawClient v(front.addr());
  v.Send(
      "GET /_next/webpack-hmr HTTP/1.1\r\nHost: pub.example\r\nOrigin: https://pub.example\r\n"
      "Connection: Upgrade\r\nUpgrade: websocket\r\n\r\n");
  std::string head = v.ReadUntil("\r\n\r\n");
  EXPECT_TRUE(head.starts_with("HTTP/1.1 101")) << head;
  EXPECT_EQ(v.ReadToEnd(), "hot");
  EXPECT_EQ(ot.adopted.Hosts(), std::vector<std::string>{"pub.example"});
  auto served = front.Close();
  ASSERT_EQ(served.size(), 1u);
  EXPECT_EQ(served[0].outcome, net::ProxyOutcome::kUpgraded);
}

// A foreign page's connection is not repeated. The visitor gets a 502, and the recorded error
// still satisfies nextRefusedSocket, so the refusal can be told apart from other failures.
// local_origin stays false.
TEST(NextOrigin, AForeignHotReloadConnectionFailsWithTheErrorTheServingLayerRecognises) {
  NextLike next;
  OriginTunnel ot(next.addr());
  Front front(*ot.t);
  RawClient v(front.addr());
  v.Send(
      "GET /_next/webpack-hmr HTTP/1.1\r\nHost: pub.example\r\nOrigin: https://evil.example\r\n"
      "Connection: Upgrade\r\nUpgrade: websocket\r\n\r\n");
  EXPECT_EQ(v.ReadResponse().status, 502);
  auto served = front.Close();
  ASSERT_EQ(served.size(), 1u);
  EXPECT_TRUE(nextRefusedSocket(served[0].err)) << served[0].err.Text();
  EXPECT_FALSE(ot.t->local_origin);
}

}  // namespace
}  // namespace ironwharf::agent
