/*
 * Checks the recorder against an in-memory response writer and against a live test server. The
 * tests cover what Record stores at arrival and how the URL, remote address and upgrade flag are
 * derived. They also cover how both bodies are captured and capped at 524288 bytes, which status
 * and header fields win, and how Finish replaces the in-flight record and notifies subscribers.
 * Most tests call Record, wrap the body or writer, call Finish, and read the stored version back
 * with Get.
 */
#include "internal/inspector/recorder.h"

#include <thread>

#include <gtest/gtest.h>

#include "internal/inspector/exchange_json.h"
#include "internal/inspector/store.h"
#include "internal/net/target.h"
#include "internal/net/testing_test.h"

namespace ironwharf::inspector {
namespace {

using namespace std::chrono_literals;

// The serving code's own writer, kept in memory: what reached it, in order.
class MemoryWriter : public net::ResponseWriter {
 public:
  base::HeaderMap& Header() override { return header; }
  // Every status is kept in order, so a test can check that the recorder passes each call on.
  void WriteHeader(int status) override { statuses.push_back(status); }
  base::Result<size_t> Write(std::span<const std::byte> data) override {
    // With fail set, each write returns a "broken pipe" error and appends nothing.
    if (fail) return base::Fail(base::Error::New("broken pipe"));
    body.append(reinterpret_cast<const char*>(data.data()), data.size());
    return data.size();
  }
  base::HeaderMap header;
  std::vector<int> statuses;
  std::string body;
  bool fail = false;
};

// The target is parsed the way the server parses it, so r.url holds what RequestURL reads. A
// failed parse is reported, but the request is still returned.
net::Request MakeRequest(std::string method, std::string target) {
  net::Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  auto u = net::ParseRequestTarget(r.method, r.target);
  EXPECT_TRUE(u) << r.target;
  if (u) r.url = *u;
  r.host = "demo.example.test";
  return r;
}

// Reads in pieces until the body returns an error. Anything other than end-of-data fails the test,
// and the text read so far is returned either way.
std::string ReadAllFrom(net::Body& b, size_t piece = 10000) {
  std::string out;
  std::vector<std::byte> buf(piece);
  for (;;) {
    auto n = b.Read(buf);
    if (!n) {
      EXPECT_TRUE(n.error().Is(base::Kind::EndOfData)) << n.error().Text();
      return out;
    }
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

std::string Bytes(size_t n) { return net::testing::Pattern(n); }

TEST(Recorder, RecordStoresTheRequestInFlight) {
  auto store = NewStore(10, 1 << 20);
  auto sub = store->Subscribe();
  net::Request req = MakeRequest("POST", "/api/items?x=1&y=%20");
  req.proto = "HTTP/1.0";
  req.header.Add("X-Forwarded-For", "203.0.113.7, 10.0.0.1");
  req.header.Add("Accept", "text/html");
  // The third argument ends up as replay_of.
  auto rec = store->Record("web", req, "fedcba9876543210");
  req.header.Add("Accept", "changed later");  // the record holds its own copy

  auto ex = store->Get(rec->Arrival().id);
  ASSERT_NE(ex, nullptr);
  // Recorded ids are 16 characters long.
  EXPECT_EQ(ex->id.size(), 16u);
  EXPECT_EQ(ex->tunnel, "web");
  EXPECT_EQ(ex->replay_of, "fedcba9876543210");
  EXPECT_EQ(ex->method, "POST");
  EXPECT_EQ(ex->url, "/api/items?x=1&y=%20");
  EXPECT_EQ(ex->host, "demo.example.test");
  EXPECT_EQ(ex->proto, "HTTP/1.0");
  EXPECT_EQ(ex->remote, "203.0.113.7");
  EXPECT_FALSE(ex->upgraded);
  EXPECT_FALSE(ex->done);
  EXPECT_EQ(ex->status, 0);
  EXPECT_EQ(ex->duration_ms, 0);
  EXPECT_FALSE(ex->response_header.has_value());
  ASSERT_TRUE(ex->request_header.has_value());
  EXPECT_EQ(*ex->request_header->Values("Accept"), std::vector<std::string>{"text/html"});
  EXPECT_EQ(ex->request_body, Body{});
  EXPECT_EQ(ex->response_body, Body{});
  // started is wall-clock time, so the check allows only a broad window around now.
  auto age = std::chrono::system_clock::now() - ex->started;
  EXPECT_GE(age, 0s);
  EXPECT_LT(age, 60s);
  // Record puts the in-flight version, which a subscriber sees at once with done still false.
  auto seen = sub.queue->TryPop();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->id, ex->id);
  EXPECT_FALSE(seen->done);
}

TEST(Recorder, RemoteIsTheFirstForwardedEntry) {
  // The cases cover a two-entry list, surrounding spaces, an IPv6 entry with no space after the
  // comma, and two field values where only the first counts. They also cover an empty field and an
  // absent one, both giving an empty remote.
  struct Case {
    std::vector<std::string> values;
    const char* remote;
  } cases[] = {
      {{"203.0.113.7, 10.0.0.1"}, "203.0.113.7"},
      {{" 198.51.100.2 "}, "198.51.100.2"},
      {{"2001:db8::1,10.0.0.1"}, "2001:db8::1"},
      {{"192.0.2.1", "192.0.2.2"}, "192.0.2.1"},
      {{""}, ""},
      {{}, ""},
  };
  auto store = NewStore(10, 1 << 20);
  for (const auto& c : cases) {
    net::Request req = MakeRequest("GET", "/");
    for (const auto& v : c.values) req.header.Add("X-Forwarded-For", v);
    auto rec = store->Record("web", req, "");
    EXPECT_EQ(rec->Arrival().remote, c.remote) << (c.values.empty() ? "(none)" : c.values[0]);
    // Without a remote the member is left out of the JSON.
    EXPECT_EQ(ToJSON(rec->Arrival()).find("\"remote\"") != std::string::npos, *c.remote != 0);
  }
}

TEST(Recorder, UrlIsTheTargetAsSent) {
  // An absolute-form target keeps only its path and query, with "/" for an empty path. A target of
  // "*" is kept as it is.
  struct Case {
    const char* method;
    const char* target;
    const char* url;
  } cases[] = {
      {"GET", "/", "/"},
      {"GET", "/a%20b/c?x=1&y", "/a%20b/c?x=1&y"},
      {"GET", "/p?", "/p?"},
      {"GET", "http://other.example/x?q=1", "/x?q=1"},
      {"GET", "http://other.example", "/"},
      {"OPTIONS", "*", "*"},
  };
  auto store = NewStore(10, 1 << 20);
  for (const auto& c : cases) {
    auto rec = store->Record("web", MakeRequest(c.method, c.target), "");
    EXPECT_EQ(rec->Arrival().url, c.url) << c.target;
  }
}

TEST(Recorder, UpgradeIsANonEmptyUpgradeField) {
  auto store = NewStore(10, 1 << 20);
  net::Request ws = MakeRequest("GET", "/socket");
  ws.header.Add("Connection", "Upgrade");
  ws.header.Add("Upgrade", "websocket");
  EXPECT_TRUE(store->Record("web", ws, "")->Arrival().upgraded);
  net::Request empty = MakeRequest("GET", "/");
  // An Upgrade field that is present but empty does not count as an upgrade.
  empty.header.Add("Upgrade", "");
  EXPECT_FALSE(store->Record("web", empty, "")->Arrival().upgraded);
}

TEST(Recorder, RequestBodySizes) {
  // At most 524288 bytes are kept, so 524289 is the first truncated size. size still counts every
  // byte read.
  struct Case {
    size_t size;
    size_t kept;
    bool truncated;
  } cases[] = {{1, 1, false},
               {524288, 524288, false},
               {524289, 524288, true},
               {1048576, 524288, true}};
  auto store = NewStore(10, int64_t{1} << 30);
  for (const auto& c : cases) {
    std::string data = Bytes(c.size);
    net::Request req = MakeRequest("POST", "/upload");
    req.body = net::StringBody(data);
    auto rec = store->Record("web", req, "");
    auto body = rec->Body(req.body);
    // A non-empty body is always wrapped, so the pointer differs from the original.
    ASSERT_NE(body, req.body);
    // Reads of 7000 bytes make the capture grow over many calls and cross the cap in the middle of
    // one.
    EXPECT_EQ(ReadAllFrom(*body, 7000), data);  // the proxy sees every byte unchanged
    rec->Finish(200);
    const Body& got = store->Get(rec->Arrival().id)->request_body;
    EXPECT_EQ(got.size, static_cast<int64_t>(c.size));
    EXPECT_EQ(got.truncated, c.truncated);
    ASSERT_TRUE(got.data.has_value());
    EXPECT_EQ(*got.data, data.substr(0, c.kept));
  }
}

TEST(Recorder, RequestsWithoutBodyRecordNull) {
  auto store = NewStore(10, 1 << 20);
  net::Request req = MakeRequest("GET", "/");
  auto rec = store->Record("web", req, "");
  // An absent body and the shared empty body both come back unchanged.
  EXPECT_EQ(rec->Body(req.body), net::Body::Empty());
  EXPECT_EQ(rec->Body(nullptr), nullptr);
  // A body that turns out to hold nothing is wrapped but keeps nothing either.
  auto zero = rec->Body(net::StringBody(""));
  EXPECT_EQ(ReadAllFrom(*zero), "");
  rec->Finish(204);
  auto ex = store->Get(rec->Arrival().id);
  EXPECT_EQ(ex->request_body, Body{});
  EXPECT_EQ(ex->response_body, Body{});
  std::string json = ToJSON(*ex);
  // A body with nothing kept shows as data null with size 0.
  EXPECT_NE(json.find(R"("request_body":{"data":null,"size":0,"truncated":false})"), std::string::npos) << json;
}

TEST(Recorder, OnlyWhatTheProxyReadsIsCounted) {
  auto store = NewStore(10, 1 << 20);
  net::Request req = MakeRequest("POST", "/");
  req.body = net::StringBody(Bytes(5000));
  auto rec = store->Record("web", req, "");
  auto body = rec->Body(req.body);
  std::vector<std::byte> buf(1000);
  // There is one read of up to 1000 bytes and then Close. The unread rest never reaches the
  // capture and is not counted as truncated.
  auto n = body->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_FALSE(body->Close());
  rec->Finish(200);
  const Body& got = store->Get(rec->Arrival().id)->request_body;
  EXPECT_EQ(got.size, static_cast<int64_t>(*n));
  EXPECT_EQ(*got.data, Bytes(5000).substr(0, *n));
  EXPECT_FALSE(got.truncated);
}

TEST(Recorder, WriterRecordsTheFirstFinalStatusWithItsFields) {
  // Before each status, X-Step is set to that status's index. The recorded fields must show X-Step
  // as it stood when the winning status went out; {100, 103, 200} records 200 with X-Step "2".
  struct Case {
    const char* name;
    std::vector<int> statuses;
    int recorded;
  } cases[] = {
      {"informational first", {100, 103, 200}, 200},
      {"two finals", {404, 500}, 404},
      {"switching protocols", {101}, 101},
      {"early hints then not found", {103, 404}, 404},
  };
  for (const auto& c : cases) {
    auto store = NewStore(10, 1 << 20);
    auto rec = store->Record("web", MakeRequest("GET", "/"), "");
    MemoryWriter inner;
    auto w = rec->Writer(inner);
    for (size_t i = 0; i < c.statuses.size(); ++i) {
      w->Header().Set("X-Step", std::to_string(i));
      w->WriteHeader(c.statuses[i]);
    }
    // This field is set after all heads, so it must not appear in the copy taken earlier.
    w->Header().Set("X-After", "late");
    // Finish(0) leaves the status from the writer in charge.
    rec->Finish(0);
    auto ex = store->Get(rec->Arrival().id);
    EXPECT_EQ(inner.statuses, c.statuses) << c.name;  // every call passes on
    EXPECT_EQ(ex->status, c.recorded) << c.name;
    ASSERT_TRUE(ex->response_header.has_value()) << c.name;
    // The fields as they stood when the recorded status was sent.
    size_t step = std::find(c.statuses.begin(), c.statuses.end(), c.recorded) - c.statuses.begin();
    EXPECT_EQ(ex->response_header->Get("X-Step"), std::to_string(step)) << c.name;
    EXPECT_FALSE(ex->response_header->Has("X-After")) << c.name;
  }
}

TEST(Recorder, BodyWithoutStatusIsRecordedAs200AndCapturedWhateverTheWriterDoes) {
  auto store = NewStore(10, int64_t{1} << 30);
  auto rec = store->Record("web", MakeRequest("GET", "/"), "");
  MemoryWriter inner;
  auto w = rec->Writer(inner);
  // Unwrap hands back the serving code's own writer.
  EXPECT_EQ(w->Unwrap(), &inner);
  w->Header().Set("Content-Type", "text/plain");
  auto n = w->Write("hello ");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 6u);
  // From here on the inner writer fails, but the recorder has already captured each chunk before
  // passing it on. That is why the capture holds "hello world" while inner holds only "hello ".
  inner.fail = true;
  auto failed = w->Write("world");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "broken pipe");
  w->WriteHeader(500);  // too late to count
  rec->Finish(500);
  auto ex = store->Get(rec->Arrival().id);
  EXPECT_EQ(inner.body, "hello ");
  // The first Write implied 200, which beats both the late 500 and Finish(500).
  EXPECT_EQ(ex->status, 200);
  EXPECT_EQ(ex->response_header->Get("Content-Type"), "text/plain");
  EXPECT_EQ(ex->response_body, (Body{"hello world", 11, false}));
  // The list summary carries the recorded Content-Type.
  EXPECT_EQ(store->List()[0].content_type, "text/plain");
}

TEST(Recorder, ResponseBodyIsCappedLikeTheRequestBody) {
  auto store = NewStore(10, int64_t{1} << 30);
  auto rec = store->Record("web", MakeRequest("GET", "/big"), "");
  MemoryWriter inner;
  auto w = rec->Writer(inner);
  // The data is one byte over the cap and is written as 300000 then 224289 bytes, so the cap falls
  // inside the second write.
  std::string data = Bytes(524289);
  ASSERT_TRUE(w->Write(std::string_view(data).substr(0, 300000)));
  ASSERT_TRUE(w->Write(std::string_view(data).substr(300000)));
  rec->Finish(0);
  auto ex = store->Get(rec->Arrival().id);
  // The serving code's writer still gets every byte; only the capture is capped.
  EXPECT_EQ(inner.body, data);
  EXPECT_EQ(ex->response_body.size, 524289);
  EXPECT_TRUE(ex->response_body.truncated);
  EXPECT_EQ(*ex->response_body.data, data.substr(0, 524288));
}

TEST(Recorder, FinishTakesTheGivenStatusOnlyWhenNothingWasWritten) {
  // A written value of 0 means WriteHeader is never called. The upgrade cases show that Finish(0)
  // becomes 101 only when the writer recorded nothing, while a refused upgrade keeps its 403.
  struct Case {
    const char* name;
    bool upgrade;
    int written;  // 0: nothing through the writer
    int finish;
    int status;
  } cases[] = {
      {"error page outside the writer", false, 0, 502, 502},
      {"nothing at all", false, 0, 0, 0},
      {"writer wins", false, 404, 200, 404},
      {"websocket taken over", true, 0, 0, 101},
      {"websocket refused", true, 403, 0, 403},
  };
  for (const auto& c : cases) {
    auto store = NewStore(10, 1 << 20);
    net::Request req = MakeRequest("GET", "/socket");
    if (c.upgrade) req.header.Add("Upgrade", "websocket");
    auto rec = store->Record("web", req, "");
    MemoryWriter inner;
    auto w = rec->Writer(inner);
    if (c.written) w->WriteHeader(c.written);
    rec->Finish(c.finish);
    auto ex = store->Get(rec->Arrival().id);
    EXPECT_TRUE(ex->done) << c.name;
    EXPECT_EQ(ex->status, c.status) << c.name;
    EXPECT_EQ(ex->response_header.has_value(), c.written != 0) << c.name;
    EXPECT_EQ(ex->response_body, Body{}) << c.name;
  }
}

TEST(Recorder, FinishReplacesTheInFlightVersionInPlace) {
  auto store = NewStore(10, 1 << 20);
  auto sub = store->Subscribe();
  auto first = store->Record("web", MakeRequest("GET", "/first"), "");
  auto second = store->Record("web", MakeRequest("GET", "/second"), "");
  // This version is fetched before Finish to show that the stored in-flight version stays as it
  // was.
  auto in_flight = store->Get(first->Arrival().id);
  first->SetError("one");
  // The later text replaces "one".
  first->SetError("http://localhost:3000 did not answer: connection refused");
  first->Finish(502);
  auto done = store->Get(first->Arrival().id);
  EXPECT_TRUE(done->done);
  EXPECT_EQ(done->error, "http://localhost:3000 did not answer: connection refused");
  EXPECT_GE(done->duration_ms, 0);
  EXPECT_FALSE(in_flight->done);  // the stored versions are never changed in place
  EXPECT_TRUE(in_flight->error.empty());
  auto list = store->List();
  ASSERT_EQ(list.size(), 2u);
  // List is ordered by arrival, newest first: the second request stays ahead although the first
  // finished later.
  EXPECT_EQ(list[0].id, second->Arrival().id);
  EXPECT_EQ(list[1].id, first->Arrival().id);
  std::vector<Summary> events;
  while (auto s = sub.queue->TryPop()) events.push_back(*s);
  // Three events arrive: two arrivals and one finish.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2].id, first->Arrival().id);
  EXPECT_TRUE(events[2].done);
  EXPECT_EQ(events[2].status, 502);
}

TEST(Recorder, DurationIsWholeMicroseconds) {
  // Exact comparison holds because each value is a whole number of microseconds divided by 1000.0,
  // which rounds to the same double as the literal.
  struct Case {
    base::Duration d;
    double ms;
  } cases[] = {
      {std::chrono::nanoseconds(1234567800), 1234.567},
      {std::chrono::nanoseconds(999), 0},
      {std::chrono::microseconds(1), 0.001},
      {std::chrono::microseconds(1500), 1.5},
      {std::chrono::seconds(3), 3000},
  };
  for (const auto& c : cases) EXPECT_EQ(DurationMS(c.d), c.ms) << c.d.count();
  // Printed, the value is the shortest text that reads back, with no stray trailing digits.
  EXPECT_EQ(FormatJsonFloat(DurationMS(std::chrono::nanoseconds(1234567800))), "1234.567");
}

TEST(Recorder, BodyReadOnAnotherTaskWhileTheResponseIsWritten) {
  auto store = NewStore(10, int64_t{1} << 30);
  std::string data = Bytes(800000);
  net::Request req = MakeRequest("POST", "/");
  req.body = net::StringBody(data);
  auto rec = store->Record("web", req, "");
  auto body = rec->Body(req.body);
  MemoryWriter inner;
  auto w = rec->Writer(inner);
  // The body is drained on another thread while this one writes the response and sets the error.
  // Both captures and the fields under the mutex are therefore touched at the same time.
  std::jthread reader([&] { EXPECT_EQ(ReadAllFrom(*body, 4096).size(), data.size()); });
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(w->Write("0123456789"));
  rec->SetError("late");
  // The join comes before Finish, so the whole request body is in the capture.
  reader.join();
  rec->Finish(0);
  auto ex = store->Get(rec->Arrival().id);
  EXPECT_EQ(ex->request_body.size, 800000);
  EXPECT_EQ(ex->response_body.size, 2000);
  // No WriteHeader call was made, so the writes imply 200.
  EXPECT_EQ(ex->status, 200);
}

// Through the real HTTP server: informational answers really go out ahead of the final one,
// flushing and taking over the connection reach the server through the recorder's writer.
TEST(RecorderOverHTTP, InformationalFlushAndTakeOver) {
  auto store = NewStore(10, 1 << 20);
  std::mutex mu;
  std::string last_id;
  // Each request gets its own recorder. The id is saved under a lock because the handler runs on
  // the server's thread while the client code below reads it.
  net::testing::TestServer srv([&](net::ResponseWriter& sw, net::Request& r) {
    auto rec = store->Record("web", r, "");
    {
      std::lock_guard lock(mu);
      last_id = rec->Arrival().id;
    }
    r.body = rec->Body(r.body);
    auto w = rec->Writer(sw);
    if (r.url.path() == "/socket") {
      // Hijack is called on the recorder's writer and still reaches the server's connection.
      auto conn = net::Hijack(*w);
      ASSERT_TRUE(conn) << conn.error().Text();
      // The 101 goes out on the raw connection, so the recorder sees no status; Finish(0) and the
      // Upgrade field then yield 101.
      ASSERT_TRUE((*conn)->Write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\n"));
      std::array<std::byte, 4> buf;
      // The four bytes sent after the request head are read and echoed back.
      ASSERT_FALSE(net::ReadFull(**conn, buf));
      ASSERT_TRUE((*conn)->Write(std::span<const std::byte>(buf)));
      (*conn)->Close();
      rec->Finish(0);
      return;
    }
    auto got = net::ReadAll(*r.body);
    ASSERT_TRUE(got);
    w->Header().Set("Link", "</app.css>; rel=preload");
    // Link goes out with the 103 and is removed before the 201, so the recorded fields lack it.
    w->WriteHeader(103);
    w->Header().Del("Link");
    w->Header().Set("Content-Type", "text/plain");
    w->WriteHeader(201);
    ASSERT_TRUE(w->Write("got " + std::to_string(got->size()) + "\n"));
    // Flushing through the wrapper reports no error.
    EXPECT_FALSE(net::Flush(*w));
    ASSERT_TRUE(w->Write("done\n"));
    rec->Finish(201);
  });
  auto id = [&] {
    std::lock_guard lock(mu);
    return last_id;
  };

  net::testing::RawClient c(srv.addr());
  // The chunked body has chunks of 5 and 6 bytes, 11 in total, which the handler reports back.
  c.Send("POST /upload?x=1 HTTP/1.1\r\nHost: localhost\r\nX-Forwarded-For: 203.0.113.7, 10.0.0.1\r\n"
         "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
  auto early = c.ReadResponse();
  EXPECT_EQ(early.status, 103);
  auto final_answer = c.ReadResponse();
  EXPECT_EQ(final_answer.status, 201);
  EXPECT_EQ(final_answer.body, "got 11\ndone\n");
  // The handler has finished before the server reads the next request.
  c.Send("GET /socket HTTP/1.1\r\nHost: localhost\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\nping");
  auto upgraded = c.ReadUntil("\r\n\r\n");
  EXPECT_TRUE(upgraded.starts_with("HTTP/1.1 101")) << upgraded;
  EXPECT_EQ(c.ReadN(4), "ping");
  // The handler closes the taken-over connection after echoing the bytes.
  EXPECT_TRUE(c.Closed());
  srv.Close();

  auto list = store->List();
  ASSERT_EQ(list.size(), 2u);
  // list[1] is the POST, because the later upgrade request is listed first.
  auto post = store->Get(list[1].id);
  EXPECT_EQ(post->method, "POST");
  EXPECT_EQ(post->url, "/upload?x=1");
  EXPECT_EQ(post->remote, "203.0.113.7");
  EXPECT_EQ(post->status, 201);
  EXPECT_FALSE(post->response_header->Has("Link"));
  EXPECT_EQ(post->request_body, (Body{"hello world", 11, false}));
  EXPECT_EQ(post->response_body, (Body{"got 11\ndone\n", 12, false}));
  auto ws = store->Get(id());
  EXPECT_EQ(ws->id, list[0].id);
  EXPECT_TRUE(ws->upgraded);
  EXPECT_EQ(ws->status, 101);
  // Nothing went through the writer for the upgrade, so no response fields or body are recorded.
  EXPECT_FALSE(ws->response_header.has_value());
  EXPECT_EQ(ws->response_body, Body{});
}

}  // namespace
}  // namespace ironwharf::inspector
