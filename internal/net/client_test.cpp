/*
 * Tests the HTTP transport and the redirect-following client against live local servers. Most
 * tests use TestServer with a handler, and Counted hooks into its connection callback to number
 * connections, so a test can tell whether requests shared one. Where a test needs exact bytes on
 * the wire, or to watch the client close, it runs its own ListenTCP server in a jthread, which
 * joins when the test's scope ends. HttpsTest builds a TLS server from a freshly written
 * self-signed certificate in a temporary folder. The Client tests build on Redirector, a handler
 * that forms chains of numbered redirects.
 */
#include "internal/net/client.h"

#include <atomic>
#include <filesystem>
#include <future>

#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/net/selfsigned.h"
#include "internal/net/testing_test.h"
#include "internal/net/tls.h"

namespace ironwharf::net {
namespace {

using namespace std::chrono_literals;
using testing::Pattern;
using testing::TestServer;

// Builds a GET for an absolute URL; the parse result is dereferenced unchecked, so the URL must be
// valid.
Request Get(const std::string& url) {
  Request r;
  r.method = "GET";
  r.url = *boost::urls::parse_uri(url);
  return r;
}

// On a read error the failure is recorded and an empty text returned, so the caller's comparison
// fails as well.
std::string Body(Response& r) {
  auto b = ReadAll(*r.body);
  EXPECT_TRUE(b) << b.error().Text();
  return b ? *b : "";
}

// Counts the connections a server has seen, through its connection hook.
struct Counted {
  // Each new connection bumps this, and the callback's value (1 for the first) reaches the handler
  // as r.conn_value.
  std::atomic<int> conns{0};
  std::function<void(Server&)> Setup() {
    return [this](Server& s) { s.conn_context = [this](Conn&) { return std::any(++conns); }; };
  }
};

// Five requests alternate small and big answers; every small one reporting "conn 1" shows the pool
// reused one connection, and the big one is 20 chunked writes of 10000 bytes, 200000 in all, with
// unknown length -1.
TEST(Transport, SequentialRequestsShareOneConnection) {
  Counted count;
  TestServer srv(
      [](ResponseWriter& w, Request& r) {
        if (r.target == "/big") {
          for (int i = 0; i < 20; ++i) w.Write(Pattern(10000, i));  // chunked
        } else {
          w.Write("conn " + std::to_string(std::any_cast<int>(r.conn_value)));
        }
      },
      count.Setup());
  Transport t;
  for (int i = 0; i < 5; ++i) {
    auto req = Get(srv.url(i % 2 ? "/big" : "/small"));
    auto res = t.RoundTrip(req);
    ASSERT_TRUE(res) << res.error().Text();
    EXPECT_EQ(res->status, 200);
    std::string body = Body(*res);
    if (i % 2) {
      EXPECT_EQ(res->content_length, -1);
      EXPECT_EQ(body.size(), 200000u);
    } else {
      EXPECT_EQ(body, "conn 1");
    }
  }
  // This holds only because each body was read to its end, which gives the connection back.
  EXPECT_EQ(count.conns.load(), 1);

  // A body given up before its end costs its connection.
  auto req = Get(srv.url("/big"));
  auto res = t.RoundTrip(req);
  ASSERT_TRUE(res);
  // Closing the body before its end leaves the connection unusable, so the next request dials
  // connection 2.
  res->body->Close();
  req = Get(srv.url("/small"));
  res = t.RoundTrip(req);
  ASSERT_TRUE(res);
  EXPECT_EQ(Body(*res), "conn 2");
}

// Eight threads send 20 POSTs each, 160 in all, with payloads from 100 to 9600 bytes; each answer
// must echo its own target and payload, so answers crossed between pooled connections lower the
// count.
TEST(Transport, ConcurrentRequestsEachGetTheirOwnAnswer) {
  TestServer srv([](ResponseWriter& w, Request& r) { w.Write(r.target + ":" + ReadAll(*r.body).value()); });
  TransportOptions o;
  o.max_idle_per_host = 4;
  Transport t(o);
  std::vector<std::jthread> threads;
  std::atomic<int> ok{0};
  for (int th = 0; th < 8; ++th) {
    threads.emplace_back([&, th] {
      for (int i = 0; i < 20; ++i) {
        Request req = Get(srv.url(fmt::format("/{}/{}", th, i)));
        req.method = "POST";
        std::string payload = Pattern(100 + i * 500, th);
        req.content_length = static_cast<int64_t>(payload.size());
        req.body = StringBody(payload);
        auto res = t.RoundTrip(req);
        if (!res) {
          ADD_FAILURE() << res.error().Text();
          continue;
        }
        if (Body(*res) == fmt::format("/{}/{}:{}", th, i, payload)) ++ok;
      }
    });
  }
  // Clearing the vector joins every jthread before the count is checked.
  threads.clear();
  EXPECT_EQ(ok.load(), 160);
}

// The pool closes a connection that stayed idle too long, even with no request coming.
TEST(Transport, IdleConnectionsExpire) {
  // A raw server, so the test can see the client close the connection.
  auto ln = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(ln);
  std::promise<bool> closed_by_client;
  std::jthread server([&] {
    auto c = (*ln)->Accept();
    ASSERT_TRUE(c);
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      auto n = (*c)->Read(std::as_writable_bytes(std::span(buf)));
      ASSERT_TRUE(n);
      head.append(buf, *n);
    }
    ASSERT_TRUE((*c)->Write(std::string_view("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")));
    (*c)->SetReadDeadline(base::Now() + 10s);
    auto n = (*c)->Read(std::as_writable_bytes(std::span(buf)));
    closed_by_client.set_value(!n && n.error().Is(base::Kind::EndOfData));
  });
  TransportOptions o;
  // With no further request, only the pool's expiry of this 200ms idle connection can close it.
  o.idle_timeout = 200ms;
  Transport t(o);
  auto req = Get("http://" + (*ln)->Address().text + "/");
  auto res = t.RoundTrip(req);
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(Body(*res), "ok");
  auto f = closed_by_client.get_future();
  ASSERT_EQ(f.wait_for(15s), std::future_status::ready);
  EXPECT_TRUE(f.get());
}

// A server that closes kept-alive connections behind the client's back costs nothing but a
// new connection.
TEST(Transport, AConnectionTheServerClosedIsNotUsedAgain) {
  // The server closes each connection after its answer without announcing it, and accepts at most
  // three.
  auto ln = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(ln);
  std::atomic<int> accepted{0};
  std::jthread server([&] {
    for (int i = 0; i < 3; ++i) {
      auto c = (*ln)->Accept();
      if (!c) return;
      ++accepted;
      char buf[4096];
      std::string head;
      while (head.find("\r\n\r\n") == std::string::npos) {
        auto n = (*c)->Read(std::as_writable_bytes(std::span(buf)));
        if (!n) break;
        head.append(buf, *n);
      }
      (void)(*c)->Write(std::string_view("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
      (*c)->Close();  // no "Connection: close" said
    }
  });
  Transport t;
  for (int i = 0; i < 3; ++i) {
    auto req = Get("http://" + (*ln)->Address().text + "/");
    auto res = t.RoundTrip(req);
    ASSERT_TRUE(res) << i << ": " << res.error().Text();
    EXPECT_EQ(Body(*res), "ok");
    // The pause lets the server's close reach the client before the next request picks a
    // connection.
    std::this_thread::sleep_for(20ms);
  }
  // Three accepts: every request after the first went out on a fresh connection.
  EXPECT_EQ(accepted.load(), 3);
  (*ln)->Close();
}

TEST(Transport, SendsOnlyTheFieldsItIsGiven) {
  // The handler answers with the Host value and every received header field, so anything the
  // transport added would show.
  TestServer srv([](ResponseWriter& w, Request& r) {
    std::string names;
    for (const auto& [k, v] : r.header) names += k + "=" + v[0] + ";";
    w.Write(r.host + "|" + names);
  });
  Transport t;
  auto req = Get(srv.url("/"));
  req.header.Set("X-One", "1");
  // Expected output holds only X-One, so this Content-Length field is not sent.
  req.header.Set("Content-Length", "99");  // framing is the transport's own
  auto res = t.RoundTrip(req);
  ASSERT_TRUE(res);
  // With req.host empty the Host value comes from the URL's address.
  EXPECT_EQ(Body(*res), srv.addr() + "|X-One=1;");
  req = Get(srv.url("/"));
  // A set req.host replaces the URL's address in Host.
  req.host = "public.example";
  res = t.RoundTrip(req);
  ASSERT_TRUE(res);
  EXPECT_EQ(Body(*res), "public.example|");
}

// A body of unknown length goes in chunks and reaches the handler piece by piece.
class SlowBody final : public Body {
 public:
  // Hands out its pieces in order; one Read never crosses into the next piece, so with a 4096-byte
  // buffer the reads give 2, 3 and 1 bytes.
  explicit SlowBody(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}
  Result<size_t> Read(std::span<std::byte> buf) override {
    // After the last piece every Read ends with EndOfData.
    if (i_ >= pieces_.size()) return base::Fail(Error::EndOfData());
    const std::string& p = pieces_[i_];
    size_t n = std::min(buf.size(), p.size() - off_);
    std::memcpy(buf.data(), p.data() + off_, n);
    off_ += n;
    if (off_ == p.size()) {
      ++i_;
      off_ = 0;
    }
    return n;
  }

 private:
  std::vector<std::string> pieces_;
  size_t i_ = 0, off_ = 0;
};

TEST(Transport, StreamsRequestBodiesOfUnknownLength) {
  TestServer srv([](ResponseWriter& w, Request& r) {
    std::string b = ReadAll(*r.body).value();
    w.Write(fmt::format("{} {} {}", r.content_length, r.header.Get("Transfer-Encoding"), b));
  });
  Transport t;
  // Both a declared -1 and 0 with a body are sent chunked; the handler sees length -1, an empty
  // Transfer-Encoding value and all six bytes.
  for (int64_t declared : {-1, 0}) {  // zero with a body is unknown too
    auto req = Get(srv.url("/"));
    req.method = "PUT";
    req.body = std::make_shared<SlowBody>(std::vector<std::string>{"ab", "cde", "f"});
    req.content_length = declared;
    auto res = t.RoundTrip(req);
    ASSERT_TRUE(res) << res.error().Text();
    EXPECT_EQ(Body(*res), "-1  abcdef");
  }
}

// A body whose source has nothing more for now: Read waits until released.
class BlockedBody final : public Body {
 public:
  // The first Read gives one byte 'x'; the second blocks on release_ until it is cancelled, then
  // reports EndOfData.
  Result<size_t> Read(std::span<std::byte> buf) override {
    if (!sent_) {
      sent_ = true;
      buf[0] = std::byte{'x'};
      return 1;
    }
    release_.Wait();
    return base::Fail(Error::EndOfData());
  }
  // Used as a latch the test cancels to unblock the second Read.
  base::Stop release_;

 private:
  bool sent_ = false;
};

// A server that answers before taking the request body must not leave the client waiting for
// the body's source.
TEST(Transport, AnEarlyAnswerDoesNotWaitForTheRequestBody) {
  // The handler answers 413 without reading the request body.
  TestServer srv([](ResponseWriter& w, Request&) { w.WriteHeader(413); });
  Transport t;
  auto req = Get(srv.url("/"));
  req.method = "POST";
  auto body = std::make_shared<BlockedBody>();
  req.body = body;
  // Only one byte of the declared 1000 ever comes, so the body writer stays blocked; RoundTrip
  // must still return the answer.
  req.content_length = 1000;
  auto res = t.RoundTrip(req);
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->status, 413);
  EXPECT_EQ(Body(*res), "");
  body->release_.Cancel();  // the orphaned writer ends now; Close joins it
  t.Close();
}

// The handler switches to a raw echo after its 101, first sending a greeting that may travel with
// the response head.
TEST(Transport, A101AnswerGivesTheUpgradedConnection) {
  TestServer srv([](ResponseWriter& w, Request&) {
    w.Header().Set("Connection", "Upgrade");
    w.Header().Set("Upgrade", "echo");
    w.WriteHeader(101);
    auto c = Hijack(w);
    ASSERT_TRUE(c);
    ASSERT_TRUE((*c)->Write(std::string_view("hello ")));  // may arrive with the head
    std::byte buf[64];
    auto n = (*c)->Read(buf);
    ASSERT_TRUE(n);
    (*c)->Write(std::span<const std::byte>(buf, *n));
  });
  Transport t;
  auto req = Get(srv.url("/"));
  req.header.Set("Connection", "Upgrade");
  req.header.Set("Upgrade", "echo");
  auto res = t.RoundTrip(req);
  ASSERT_TRUE(res) << res.error().Text();
  ASSERT_EQ(res->status, 101);
  ASSERT_TRUE(res->upgraded);
  // Six bytes of greeting are expected first: any part that came with the head must be handed over
  // through upgraded before new reads.
  std::string got(6, '\0');
  ASSERT_FALSE(ReadFull(*res->upgraded, std::as_writable_bytes(std::span(got.data(), got.size()))));
  EXPECT_EQ(got, "hello ");
  // The server echoes what one read of up to 64 bytes brings.
  ASSERT_TRUE(res->upgraded->Write(std::string_view("world")));
  got.assign(5, '\0');
  ASSERT_FALSE(ReadFull(*res->upgraded, std::as_writable_bytes(std::span(got.data(), got.size()))));
  EXPECT_EQ(got, "world");
}

TEST(Transport, StopCancelsInTheMiddleOfTheBody) {
  std::promise<Error> server_saw;
  TestServer srv([&](ResponseWriter& w, Request& r) {
    w.Write(Pattern(100));
    Flush(w);
    // The handler waits up to 20s for its request's stop signal, which fires when the client goes
    // away.
    r.stop.WaitFor(20s);
    server_saw.set_value(r.stop.Stopped() ? r.stop.Cause() : Error::New("not stopped"));
  });
  Transport t;
  auto req = Get(srv.url("/"));
  base::Stop stop;
  req.stop = stop;
  auto res = t.RoundTrip(req);
  ASSERT_TRUE(res) << res.error().Text();
  std::byte buf[100];
  // All 100 flushed bytes are taken, so the next Read waits with nothing buffered.
  ASSERT_FALSE(ReadFull(*res->body, buf));
  // The cancel comes 50ms later, while that Read is waiting.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(50ms);
    stop.Cancel();
  });
  auto start = base::Now();
  auto n = res->body->Read(buf);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Text(), "context canceled");
  // Well under the handler's 20s wait, so the Read ended on the cancel.
  EXPECT_LT(base::Now() - start, 10s);
  auto f = server_saw.get_future();
  ASSERT_EQ(f.wait_for(15s), std::future_status::ready);  // the server saw the visitor go
  EXPECT_EQ(f.get().Text(), "context canceled");
}

// The transport's result for a server that reads the request and sends back `raw`.
Result<Response> AnswerWith(std::string raw, const std::string& path = "/") {
  // The server takes one Read as the whole request, writes raw and closes; the transport is local,
  // so the response outlives it, which the transport allows.
  auto ln = ListenTCP("127.0.0.1:0");
  if (!ln) return base::Fail(ln.error());
  std::jthread server([&] {
    auto c = (*ln)->Accept();
    if (!c) return;
    char buf[4096];
    (void)(*c)->Read(std::as_writable_bytes(std::span(buf)));
    (void)(*c)->Write(std::string_view(raw));
    (*c)->Close();
  });
  Transport t;
  auto req = Get("http://" + (*ln)->Address().text + path);
  return t.RoundTrip(req);
}

// The error quotes the first line of an answer that is not HTTP.
TEST(Transport, AnswerThatIsNotHTTPIsReportedWithItsFirstLine) {
  auto res = AnswerWith("Unauthorized", "/_next/webpack-hmr");
  ASSERT_FALSE(res);
  EXPECT_NE(res.error().Text().find("malformed HTTP response \"Unauthorized\""), std::string::npos)
      << res.error().Text();
}

TEST(Transport, AStatusBelow100IsAMalformedAnswer) {
  // Codes 000 and 099 are refused with this exact text, while 999 below still passes.
  for (std::string code : {"000", "099"}) {
    auto res = AnswerWith("HTTP/1.1 " + code + " Odd\r\nContent-Length: 2\r\n\r\nhi");
    ASSERT_FALSE(res) << code << " was taken as status " << res->status;
    EXPECT_EQ(res.error().Text(), "malformed HTTP status code \"" + code + "\"");
  }
  // The highest code is still one.
  auto res = AnswerWith("HTTP/1.1 999 Odd\r\nContent-Length: 2\r\n\r\nhi");
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->status, 999);
  EXPECT_EQ(Body(*res), "hi");
}

TEST(Transport, DialFailuresAndBadURLs) {
  TransportOptions o;
  o.connect_timeout = 5s;
  Transport t(o);
  // Nothing is expected to listen on port 1, so the dial is refused; the 5s connect_timeout bounds
  // the wait otherwise.
  auto req = Get("http://127.0.0.1:1/");
  auto res = t.RoundTrip(req);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Text(), "dial tcp 127.0.0.1:1: connect: connection refused");
  // Only http, https, ws and wss are accepted, so ftp fails before any dial.
  req = Get("ftp://127.0.0.1/");
  res = t.RoundTrip(req);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Text(), "unsupported protocol scheme \"ftp\"");
}

class HttpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/iw-https-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr) << "mkdtemp " << tmpl;
    dir_ = tmpl;
    auto files = WriteSelfSignedCert(dir_, {"localhost", "127.0.0.1"});
    ASSERT_TRUE(files) << files.error().Text();
    files_ = *files;
    auto cfg = LoadTLSServerConfig(files_.cert_file, files_.key_file);
    ASSERT_TRUE(cfg);
    auto tcp = ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(tcp);
    srv_ = std::make_unique<TestServer>([](ResponseWriter& w, Request&) { w.Write("secret"); },
                                        count_.Setup(), TLSListener(std::move(*tcp), *cfg, 5s));
  }
  void TearDown() override {
    // The server goes first, before its certificate folder is removed.
    srv_.reset();
    std::filesystem::remove_all(dir_);
  }
  std::string dir_;
  CertFiles files_;
  // Declared before srv_, so it is destroyed after the server whose connection hook refers to it.
  Counted count_;
  std::unique_ptr<TestServer> srv_;
};

TEST_F(HttpsTest, SelfSignedCertificateIsRefusedByDefaultAndAcceptedWhenTold) {
  std::string url = "https://" + srv_->addr() + "/";
  {
    Transport t;
    auto req = Get(url);
    auto res = t.RoundTrip(req);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().Text(), "tls: failed to verify certificate: self-signed certificate");
  }
  TransportOptions insecure, with_ca;
  insecure.insecure_skip_verify = true;
  with_ca.ca_file = files_.cert_file;
  // Both ways to accept the certificate, skipping checks or trusting it through ca_file, get a
  // fresh transport and three requests each.
  for (const auto& opts : {insecure, with_ca}) {
    Transport t(opts);
    for (int i = 0; i < 3; ++i) {
      auto req = Get(url);
      auto res = t.RoundTrip(req);
      ASSERT_TRUE(res) << res.error().Text();
      EXPECT_EQ(Body(*res), "secret");
    }
  }
  EXPECT_EQ(count_.conns.load(), 2);  // one kept-alive connection per transport
}

// A server that redirects /r/N to /r/N+1 up to /r/stop, which answers.
Handler Redirector(int stop_at) {
  // /r/N with N below stop_at redirects to /r/N+1, with 302 for odd N and 301 for even; anything
  // else echoes the method, target, Authorization and body.
  return [stop_at](ResponseWriter& w, Request& r) {
    if (r.target.starts_with("/r/")) {
      int n = std::stoi(r.target.substr(3));
      if (n < stop_at) {
        w.Header().Set("Location", fmt::format("/r/{}", n + 1));
        w.WriteHeader(n % 2 ? 302 : 301);
        return;
      }
    }
    w.Write(fmt::format("{} {} auth={} body={}", r.method, r.target, r.header.Get("Authorization"),
                        ReadAll(*r.body).value()));
  };
}

// The chain never ends here: after ten followed redirects the answer from /r/10 points to /r/11,
// so redirects+1 is 11, above 10, and the error names /r/11.
TEST(Client, FollowsRedirectsUpToTheLimit) {
  TestServer srv(Redirector(1000));
  Client c;
  auto res = c.Get(srv.url("/r/0"), base::Stop());
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Text(), fmt::format("Get \"http://{}/r/11\": stopped after 10 redirects", srv.addr()));

  // From /r/0 to /r/10 is exactly ten redirects, which the limit still allows, and /r/10 answers.
  TestServer srv10(Redirector(10));
  res = c.Get(srv10.url("/r/0"), base::Stop());
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(Body(*res), "GET /r/10 auth= body=");
}

TEST(Client, RedirectsTurnPostsIntoGetsAndKeepCredentialsOnTheSameHost) {
  TestServer srv([](ResponseWriter& w, Request& r) {
    if (r.target == "/post") {
      w.Header().Set("Location", "/r/5");
      w.WriteHeader(303);
      return;
    }
    if (r.target == "/away") {
      // Keeps ":port" from the Host value and puts the name localhost before it, a host other than
      // the one requested.
      std::string host = r.host.substr(r.host.find(':'));  // same port, other name
      w.Header().Set("Location", "http://localhost" + host + "/r/5");
      w.WriteHeader(307);
      return;
    }
    // /r/5 answers at once, since 5 is not below 5.
    Redirector(5)(w, r);
  });
  Client c;
  Request req = Get(srv.url("/post"));
  req.method = "POST";
  req.body = StringBody("form");
  req.content_length = 4;
  req.header.Set("Authorization", "Bearer t");
  auto res = c.Do(req);
  ASSERT_TRUE(res) << res.error().Text();
  // The 303 turned the POST into a GET with no body, and Authorization survived on the same host.
  EXPECT_EQ(Body(*res), "GET /r/5 auth=Bearer t body=");

  req = Get(srv.url("/away"));
  req.header.Set("Authorization", "Bearer t");
  res = c.Do(req);
  ASSERT_TRUE(res) << res.error().Text();
  // The 307 kept GET, as the request has no body, but dropped Authorization on the way to the
  // other host.
  EXPECT_EQ(Body(*res), "GET /r/5 auth= body=");
}

TEST(Client, TimeoutCoversTheWholeExchange) {
  // The handler waits up to 20s for its stop signal, so only the client's 200ms timeout can end
  // the exchange early, as a Timeout error.
  TestServer srv([](ResponseWriter&, Request& r) { r.stop.WaitFor(20s); });
  Client c;
  c.timeout = 200ms;
  auto start = base::Now();
  auto res = c.Get(srv.url("/slow"), base::Stop());
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Is(base::Kind::Timeout)) << res.error().Text();
  EXPECT_LT(base::Now() - start, 10s);
}

}  // namespace
}  // namespace ironwharf::net
