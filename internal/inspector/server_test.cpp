/*
 * Drives the inspector's handler through a real test server with hand-written HTTP/1.1 requests,
 * and checks status, body and header fields exactly. Each test gets a fresh store (1000 exchanges,
 * 64 MiB), wrapped by Handler with a 50 ms ping interval. Exchanges are put into the store
 * directly with Record and Finish. They are then read back through the JSON interface, the replay
 * endpoint or the event stream, whose chunked framing EventReader undoes. A table of Host, Origin
 * and marker combinations covers the guard, including the order of its checks.
 */
#include "internal/inspector/server.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "internal/inspector/exchange_json.h"
#include "internal/inspector/recorder.h"
#include "internal/inspector/ui_files.h"
#include "internal/net/target.h"
#include "internal/net/testing_test.h"

namespace ironwharf::inspector {
namespace {

using namespace std::chrono_literals;
using net::testing::RawClient;
using net::testing::TestServer;

// The exact Content-Security-Policy value the guard must set; HasSecurityFields compares it byte
// for byte, so a change to the policy has to be made here as well.
constexpr const char* kCSP =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; frame-ancestors 'none'";

// One request for Do. The defaults make a GET of /api/tunnels addressed to localhost:4040 with no
// extra fields, so each table case names only what it changes.
struct Call {
  std::string method = "GET";
  std::string path = "/api/tunnels";
  std::string host = "localhost:4040";
  std::vector<std::pair<std::string, std::string>> fields = {};
};

// Writes the request by hand so the test controls Host and every field exactly. Connection: close
// lets the answer be read to its end. HEAD is passed on to the reader because a HEAD answer has no
// body, whatever its head announces.
RawClient::Response Do(const std::string& addr, const Call& call) {
  RawClient c(addr);
  std::string req = call.method + " " + call.path + " HTTP/1.1\r\nHost: " + call.host + "\r\n";
  for (const auto& [k, v] : call.fields) req += k + ": " + v + "\r\n";
  // These two methods carry no body here, so they declare a length of zero explicitly.
  if (call.method == "POST" || call.method == "DELETE") req += "Content-Length: 0\r\n";
  req += "Connection: close\r\n\r\n";
  c.Send(req);
  return c.ReadResponse(call.method == "HEAD");
}

// True only when all four fields the guard adds carry exactly these values; GuardTable checks
// separately that a refused answer has none of them.
bool HasSecurityFields(const base::HeaderMap& h) {
  return h.Get("X-Content-Type-Options") == "nosniff" && h.Get("X-Frame-Options") == "DENY" &&
         h.Get("Referrer-Policy") == "no-referrer" && h.Get("Content-Security-Policy") == kCSP;
}

// Builds a request as the server would have parsed it, without any connection, so it can be handed
// straight to Store::Record; the target must parse, since the parse result is dereferenced
// unchecked.
net::Request MakeRequest(std::string method, std::string target) {
  net::Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.url = *net::ParseRequestTarget(r.method, r.target);
  r.host = "demo.example.test";
  return r;
}

class InspectorServer : public ::testing::Test {
 protected:
  // The 50 ms ping interval keeps the idle-stream test short: two pings arrive after about 100 ms
  // instead of the default 20 s each.
  InspectorServer() : store_(NewStore(1000, 64 << 20)), srv_(Handler(store_, {.ping_interval = 50ms})) {}

  // A finished exchange with the given request body.
  std::string Finished(const std::string& target, size_t body = 0, bool upgrade = false) {
    // A body makes the request a POST; without one it is a GET.
    net::Request req = MakeRequest(body ? "POST" : "GET", target);
    // The Upgrade field makes this a WebSocket exchange, which the replay endpoint refuses with
    // 409.
    if (upgrade) req.header.Add("Upgrade", "websocket");
    if (body) req.body = net::StringBody(std::string(body, 'b'));
    auto rec = store_->Record("web", req, "");
    // The body must be read to its end through the recorder's wrapper for the recorder to keep its
    // bytes; a body of kBodyCap + 1 bytes is how the /big exchange in ReplayChecksInOrder ends up
    // too large to replay.
    auto b = rec->Body(req.body);
    if (body) {
      EXPECT_TRUE(net::ReadAll(*b));
    }
    // The upgraded exchange finishes with status 0, the others with 200; the returned id is the
    // one the JSON interface and replay paths take.
    rec->Finish(upgrade ? 0 : 200);
    return rec->Arrival().id;
  }

  std::shared_ptr<Store> store_;
  TestServer srv_;
};

TEST_F(InspectorServer, GuardTable) {
  // The refusal texts for the three reasons, each ending in a line feed as the plain-text answers
  // do.
  const std::string host_refused = "the inspector only answers on 127.0.0.1 or localhost\n";
  const std::string other_site = "requests from other sites are refused\n";
  const std::string no_marker = "missing X-Ironwharf-Inspector header\n";
  // The exact marker; the case that appends "x" to it shows that the comparison is for equality,
  // not a prefix match.
  const std::string marker(kPageMarker);
  struct Case {
    const char* name;
    Call call;
    int status;
    std::string body;  // checked for refusals
  } cases[] = {
      {"localhost with port", {.host = "localhost:4040"}, 200, ""},
      {"upper-case localhost", {.host = "LOCALHOST"}, 200, ""},
      {"other loopback address", {.host = "127.0.0.2:4040"}, 200, ""},
      {"IPv6 loopback", {.host = "[::1]:4040"}, 200, ""},
      {"any address", {.host = "0.0.0.0:4040"}, 403, host_refused},
      {"trailing dot", {.host = "localhost.:4040"}, 403, host_refused},
      {"other name", {.host = "inspector.example.test"}, 403, host_refused},
      {"host checked before origin",
       {.host = "evil.example", .fields = {{"Origin", "http://evil.example"}}}, 403, host_refused},
      {"own origin", {.fields = {{"Origin", "http://localhost:4040"}}}, 200, ""},
      {"origin naming the address", {.fields = {{"Origin", "http://127.0.0.1:4040"}}}, 403, other_site},
      {"origin null", {.fields = {{"Origin", "null"}}}, 403, other_site},
      {"foreign origin", {.fields = {{"Origin", "https://evil.example"}}}, 403, other_site},
      {"delete without marker", {.method = "DELETE", .path = "/api/requests"}, 403, no_marker},
      {"delete with another text",
       {.method = "DELETE", .path = "/api/requests", .fields = {{"X-Ironwharf-Inspector", marker + "x"}}},
       403, no_marker},
      {"post without marker", {.method = "POST", .path = "/api/requests/0000000000000000/replay"}, 403,
       no_marker},
      {"preflight", {.method = "OPTIONS", .path = "/api/requests",
                     .fields = {{"Origin", "http://localhost:4040"}, {"Access-Control-Request-Method", "DELETE"}}},
       403, no_marker},
      {"origin checked before marker",
       {.method = "DELETE", .path = "/api/requests", .fields = {{"Origin", "http://evil.example"}}}, 403,
       other_site},
      {"delete with marker",
       {.method = "DELETE", .path = "/api/requests", .fields = {{"X-Ironwharf-Inspector", marker}}}, 204, ""},
      {"head needs no marker", {.method = "HEAD", .path = "/api/requests"}, 200, ""},
  };
  for (const auto& c : cases) {
    auto r = Do(srv_.addr(), c.call);
    EXPECT_EQ(r.status, c.status) << c.name;
    if (c.status == 403) {
      EXPECT_EQ(r.body, c.body) << c.name;
      EXPECT_EQ(r.header.Get("Content-Type"), "text/plain; charset=utf-8") << c.name;
      // A refused request gets none of the page's fields but the plain-text answer's own.
      EXPECT_FALSE(r.header.Has("X-Frame-Options")) << c.name;
      EXPECT_FALSE(r.header.Has("Content-Security-Policy")) << c.name;
    } else {
      // Every admitted answer carries all four fields, including the 204 of the marked delete.
      EXPECT_TRUE(HasSecurityFields(r.header)) << c.name << "\n" << r.head;
    }
  }
}

// A DELETE without the marker must leave both exchanges in place; only the marked one empties the
// store, answering 204 with no body.
TEST_F(InspectorServer, DeleteWithMarkerClearsTheStore) {
  Finished("/a");
  Finished("/b");
  ASSERT_EQ(store_->Count(), 2u);
  auto refused = Do(srv_.addr(), {.method = "DELETE", .path = "/api/requests"});
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(store_->Count(), 2u);
  auto r = Do(srv_.addr(), {.method = "DELETE", .path = "/api/requests",
                            .fields = {{"X-Ironwharf-Inspector", std::string(kPageMarker)}}});
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(store_->Count(), 0u);
}

// The 404 and 405 come from the router behind the guard, so they too must carry the security
// fields.
TEST_F(InspectorServer, RouterAnswersCarryTheSecurityFields) {
  auto missing = Do(srv_.addr(), {.path = "/api/nothing/here"});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
  EXPECT_TRUE(HasSecurityFields(missing.header));
  // The PUT carries the marker, or the guard would answer 403 before the router could answer 405
  // with the methods /api/requests accepts.
  auto wrong_method = Do(srv_.addr(), {.method = "PUT", .path = "/api/requests",
                                       .fields = {{"X-Ironwharf-Inspector", std::string(kPageMarker)}}});
  EXPECT_EQ(wrong_method.status, 405);
  EXPECT_EQ(wrong_method.header.Get("Allow"), "DELETE, GET, HEAD");
  EXPECT_TRUE(HasSecurityFields(wrong_method.header));
}

// Empty lists answer as [] followed by a line feed, as JSON that must not be cached.
TEST_F(InspectorServer, TunnelsAndLists) {
  auto tunnels = Do(srv_.addr(), {.path = "/api/tunnels"});
  EXPECT_EQ(tunnels.status, 200);
  EXPECT_EQ(tunnels.body, "[]\n");
  EXPECT_EQ(tunnels.header.Get("Content-Type"), "application/json");
  EXPECT_EQ(tunnels.header.Get("Cache-Control"), "no-store");
  EXPECT_EQ(Do(srv_.addr(), {.path = "/api/requests"}).body, "[]\n");

  // The Tunnel members are name, url, upstream and is_protected; the last is written as
  // "protected".
  store_->SetTunnels({{"web", "https://web.example.test", "http://localhost:3000", true}});
  EXPECT_EQ(Do(srv_.addr(), {.path = "/api/tunnels"}).body,
            R"([{"name":"web","url":"https://web.example.test","upstream":"http://localhost:3000","protected":true}])"
            "\n");
  std::string first = Finished("/first");
  std::string second = Finished("/second?x=1");
  auto list = Do(srv_.addr(), {.path = "/api/requests"});
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.header.Get("Cache-Control"), "no-store");
  // The endpoint must serialize exactly what Store::List returns, which is newest first and
  // carries no bodies.
  EXPECT_EQ(list.body, ToJSON(store_->List()) + "\n");
  EXPECT_LT(list.body.find(second), list.body.find(first));  // newest first
  EXPECT_EQ(list.body.find("request_body"), std::string::npos);  // summaries only
}

// An exchange that is recorded but not finished is already visible: not done, status 0, a null
// response header and empty bodies. Finish then turns it into done.
TEST_F(InspectorServer, OneExchange) {
  net::Request req = MakeRequest("GET", "/slow");
  auto rec = store_->Record("web", req, "");
  std::string id = rec->Arrival().id;
  auto in_flight = Do(srv_.addr(), {.path = "/api/requests/" + id});
  EXPECT_EQ(in_flight.status, 200);
  EXPECT_EQ(in_flight.header.Get("Content-Type"), "application/json");
  EXPECT_EQ(in_flight.body, ToJSON(*store_->Get(id)) + "\n");
  for (const char* part : {R"("done":false)", R"("status":0,"response_header":null)",
                           R"("request_body":{"data":null,"size":0,"truncated":false})",
                           R"("response_body":{"data":null,"size":0,"truncated":false})"}) {
    EXPECT_NE(in_flight.body.find(part), std::string::npos) << part;
  }
  rec->Finish(204);
  auto done = Do(srv_.addr(), {.path = "/api/requests/" + id});
  EXPECT_NE(done.body.find(R"("done":true)"), std::string::npos);

  // An id that was never stored answers 404 with the same hint about eviction that the replay
  // endpoint gives.
  auto unknown = Do(srv_.addr(), {.path = "/api/requests/ffffffffffffffff"});
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "no such request; it may have been dropped to make room\n");
  EXPECT_TRUE(HasSecurityFields(unknown.header));
}

// The three exchanges each fail one check, and the order of the assertions shows the order of the
// checks: unknown id 404, WebSocket 409, truncated body 409, and only then the missing replayer,
// whose Store::Replay error becomes a 409 with its text.
TEST_F(InspectorServer, ReplayChecksInOrder) {
  std::string plain = Finished("/plain", 10);
  std::string ws = Finished("/socket", 0, true);
  std::string big = Finished("/big", kBodyCap + 1);
  auto replay = [&](const std::string& id) {
    return Do(srv_.addr(), {.method = "POST", .path = "/api/requests/" + id + "/replay",
                            .fields = {{"X-Ironwharf-Inspector", std::string(kPageMarker)}}});
  };

  auto unknown = replay("0000000000000000");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "no such request; it may have been dropped to make room\n");
  auto socket = replay(ws);
  EXPECT_EQ(socket.status, 409);
  EXPECT_EQ(socket.body, "a WebSocket connection cannot be replayed\n");
  auto truncated = replay(big);
  EXPECT_EQ(truncated.status, 409);
  EXPECT_EQ(truncated.body, "the request body was larger than the 512 KiB kept, so it cannot be replayed exactly\n");
  auto unavailable = replay(plain);
  EXPECT_EQ(unavailable.status, 409);
  EXPECT_EQ(unavailable.body, "replay is not available\n");

  std::mutex mu;
  std::vector<std::string> replayed;
  // The vector is guarded by mu because the replayer runs on the server's side while the test
  // thread reads the vector at the end.
  store_->SetReplayer([&](std::shared_ptr<const Exchange> ex) {
    std::lock_guard lock(mu);
    replayed.push_back(ex->id);
    if (ex->url == "/refused") return base::Error::New("the tunnel \"web\" is not open any more");
    return base::Error();
  });
  // The checks before the replayer still hold with one installed.
  EXPECT_EQ(replay(ws).status, 409);
  EXPECT_EQ(replay(big).status, 409);
  auto ok = replay(plain);
  // 202 with no body: the replayer only starts the replay, so the answer does not wait for its
  // result.
  EXPECT_EQ(ok.status, 202);
  EXPECT_EQ(ok.body, "");
  EXPECT_TRUE(HasSecurityFields(ok.header));
  auto refused = replay(Finished("/refused"));
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body, "the tunnel \"web\" is not open any more\n");
  std::lock_guard lock(mu);
  // Only plain and /refused reach the replayer; ws and big are stopped by the earlier checks, so
  // exactly two ids are recorded.
  ASSERT_EQ(replayed.size(), 2u);
  EXPECT_EQ(replayed[0], plain);
}

// Reads a server-sent event stream, undoing the chunked framing.
class EventReader {
 public:
  // The request has no Connection: close, so the stream stays open. Only the head is read here,
  // and everything after it arrives as chunks.
  EventReader(const std::string& addr, const std::string& host = "localhost:4040") : c_(addr) {
    c_.Send("GET /api/events HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
    head_ = c_.ReadUntil("\r\n\r\n");
  }
  const std::string& head() const { return head_; }
  // The next message, up to and including its blank line; empty when the stream ended.
  std::string Next() {
    for (;;) {
      if (size_t p = buf_.find("\n\n"); p != std::string::npos) {
        std::string out = buf_.substr(0, p + 2);
        buf_.erase(0, p + 2);
        return out;
      }
      std::string size_line = c_.ReadUntil("\r\n");
      if (size_line.size() < 3) return "";
      size_t n = std::stoul(size_line, nullptr, 16);
      if (n == 0) return "";
      buf_ += c_.ReadN(n);
      c_.ReadUntil("\r\n");
    }
  }
  RawClient& client() { return c_; }

 private:
  RawClient c_;
  std::string head_;
  // Decoded bytes not yet returned as a message.
  std::string buf_;
};

// Waits, within a generous bound, for the store to have n subscribers.
bool WaitForSubscribers(const Store& s, size_t n) {
  // The server subscribes on its side of the connection, so the count is polled every 5 ms until
  // it matches or 20 s pass.
  for (auto until = base::Now() + 20s; base::Now() < until; std::this_thread::sleep_for(5ms)) {
    if (s.Subscribers() == n) return true;
  }
  return false;
}

TEST_F(InspectorServer, EventStreamDeliversTwoEventsPerExchange) {
  EventReader events(srv_.addr());
  EXPECT_TRUE(events.head().starts_with("HTTP/1.1 200")) << events.head();
  EXPECT_NE(events.head().find("Content-Type: text/event-stream\r\n"), std::string::npos) << events.head();
  EXPECT_NE(events.head().find("Cache-Control: no-cache\r\n"), std::string::npos) << events.head();
  EXPECT_NE(events.head().find("X-Frame-Options: DENY\r\n"), std::string::npos) << events.head();
  EXPECT_EQ(events.Next(), ": connected\n\n");
  // Waiting for the subscription before recording keeps the first announcement from being offered
  // before the queue exists, where it would be lost.
  ASSERT_TRUE(WaitForSubscribers(*store_, 1));

  net::Request req = MakeRequest("GET", "/hello");
  auto rec = store_->Record("web", req, "");
  // Summaries are taken right after each step, so they match what put offered to the stream's
  // queue at that moment.
  Summary in_flight = store_->List()[0];
  rec->Finish(200);
  Summary done = store_->List()[0];
  std::vector<std::string> got;
  while (got.size() < 2) {
    std::string m = events.Next();
    ASSERT_FALSE(m.empty());
    // Pings may fall between the two announcements, since the interval is only 50 ms.
    if (m == ": ping\n\n") continue;
    got.push_back(m);
  }
  EXPECT_EQ(got[0], "event: exchange\ndata: " + ToJSON(in_flight) + "\n\n");
  EXPECT_EQ(got[1], "event: exchange\ndata: " + ToJSON(done) + "\n\n");
  EXPECT_EQ(in_flight.id, done.id);
  EXPECT_FALSE(in_flight.done);
  EXPECT_TRUE(done.done);
}

TEST_F(InspectorServer, IdleEventStreamGetsPingsAndEndsCleanly) {
  {
    EventReader events(srv_.addr());
    EXPECT_EQ(events.Next(), ": connected\n\n");
    EXPECT_EQ(events.Next(), ": ping\n\n");
    EXPECT_EQ(events.Next(), ": ping\n\n");
    ASSERT_TRUE(WaitForSubscribers(*store_, 1));
  }
  // The client went away: the stream ends at its next write and cancels its subscription.
  EXPECT_TRUE(WaitForSubscribers(*store_, 0));

  EventReader open(srv_.addr());
  EXPECT_EQ(open.Next(), ": connected\n\n");
  ASSERT_TRUE(WaitForSubscribers(*store_, 1));
  srv_.Close();  // closing the server ends every stream
  // No wait is needed: the count must already be zero when Close returns.
  EXPECT_EQ(store_->Subscribers(), 0u);
}

// A refused request for the stream never reaches the handler that subscribes, so the count stays
// zero.
TEST_F(InspectorServer, EventStreamIsGuardedToo) {
  EventReader foreign(srv_.addr(), "evil.example");
  EXPECT_TRUE(foreign.head().starts_with("HTTP/1.1 403")) << foreign.head();
  EXPECT_EQ(store_->Subscribers(), 0u);
}

TEST_F(InspectorServer, FilesWithTheirTypes) {
  const EmbeddedFile* index = FindUIFile("index.html");
  ASSERT_NE(index, nullptr);
  // The root path serves index.html; HEAD gets the same type with an empty body.
  auto root = Do(srv_.addr(), {.path = "/"});
  EXPECT_EQ(root.status, 200);
  EXPECT_EQ(root.body, index->data());
  EXPECT_EQ(root.header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_TRUE(HasSecurityFields(root.header));
  auto head = Do(srv_.addr(), {.method = "HEAD", .path = "/"});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(head.body, "");
  // Every built-in file is served at "/" plus its path with the type ContentTypeFor gives. A
  // missing file, a folder path and /api all fall through to the router's 404.
  for (const auto& f : UIFiles()) {
    std::string path(1, '/');
    path += f.path;
    auto r = Do(srv_.addr(), {.path = path});
    EXPECT_EQ(r.status, 200) << f.path;
    EXPECT_EQ(r.body, f.data()) << f.path;
    EXPECT_EQ(r.header.Get("Content-Type"), ContentTypeFor(f.path)) << f.path;
  }
  for (const char* missing : {"/missing.js", "/fonts/", "/fonts/none.woff2", "/api"}) {
    auto r = Do(srv_.addr(), {.path = missing});
    EXPECT_EQ(r.status, 404) << missing;
    EXPECT_EQ(r.body, "404 page not found\n") << missing;
  }
}

// The type is chosen by extension alone, also for a file inside a folder; the text types carry
// charset=utf-8, the image and font types do not.
TEST(ContentType, ByExtension) {
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"app.js", "text/javascript; charset=utf-8"},
      {"app.css", "text/css; charset=utf-8"},
      {"favicon.svg", "image/svg+xml"},
      {"fonts/barlow-latin-400-normal.woff2", "font/woff2"},
      {"fonts/LICENSE.txt", "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) EXPECT_EQ(ContentTypeFor(c.path), c.type) << c.path;
}

// Compares the built-in files with the ui folder of the source tree, keyed by path relative to the
// folder with forward slashes, byte for byte. A file added, removed or edited on disk without the
// built-in copy following fails here.
TEST(UIFiles, EveryFileOfTheFolderIsBuiltInUnchanged) {
  namespace fs = std::filesystem;
  fs::path dir = fs::path(IRONWHARF_SOURCE_DIR) / "internal/inspector/ui";
  std::map<std::string, std::string> on_disk;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    // Binary mode keeps the bytes unchanged on every platform, so line ends compare exactly.
    std::ifstream in(e.path(), std::ios::binary);
    on_disk[fs::relative(e.path(), dir).generic_string()] =
        std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::map<std::string, std::string> built_in;
  for (const auto& f : UIFiles()) built_in[std::string(f.path)] = std::string(f.data());
  EXPECT_FALSE(built_in.empty());
  EXPECT_EQ(built_in, on_disk);
  EXPECT_EQ(FindUIFile("nothing.html"), nullptr);
}

}  // namespace
}  // namespace ironwharf::inspector
