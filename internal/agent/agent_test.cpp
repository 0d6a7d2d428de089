// End to end: the stand-in tunnel server, the agent and a real local service on loopback,
// with curl and raw sockets as visitors.
#include "internal/agent/agent.h"

#include <fstream>

#include <boost/url/parse.hpp>

#include "internal/agent/agent_test_support.h"
#include "internal/inspector/exchange.h"

namespace ironwharf::agent::testing {
namespace {

// A local service that echoes what it got: method, target, Host, the forwarding fields and
// the body's digest and size.
net::Handler EchoService() {
  // A body that fails to read shows as size=0 sha=error, which no expected digest in these tests
  // can match.
  return [](net::ResponseWriter& w, net::Request& r) {
    auto body = net::ReadAll(*r.body);
    std::string text = fmt::format("{} {} host={} xff={} xfh={} xfp={} size={} sha={}\n", r.method, r.target, r.host,
                                   r.header.Get("X-Forwarded-For"), r.header.Get("X-Forwarded-Host"),
                                   r.header.Get("X-Forwarded-Proto"), body ? body->size() : 0,
                                   body ? Sha256Hex(*body) : "error");
    w.Header().Set("Content-Type", "text/plain");
    w.Write(text);
  };
}

class AgentEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fixture's tests use curl as the visitor, so without it they skip rather than fail.
    if (RunShell("command -v curl >/dev/null").status != 0) GTEST_SKIP() << "curl is not installed";
  }
  // curl against a public URL; *.localhost resolves to loopback in curl itself.
  Shell Curl(const std::string& args) { return RunShell("curl -sS --max-time 30 " + args + " 2>&1"); }
};

// A tunnel asking for subdomain shop must come back in the first Welcome under that subdomain. Its
// public URL is then the base for every visitor request.
TEST_F(AgentEndToEnd, GetAndLargePostArriveIntact) {
  TestServer local(EchoService());
  auto server = StartDevserver();
  ASSERT_TRUE(server);
  auto store = inspector::Store::New(1000, 64 << 20);
  AgentRun run(TestConfig(*server, {MakeTunnel("web", local.addr(), "shop")}, store));
  auto infos = run.WaitConnect();
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].name, "web");
  EXPECT_EQ(infos[0].subdomain, "shop");
  const std::string url = infos[0].url;

  Shell get = Curl(url + "/hello?x=1");
  EXPECT_EQ(get.status, 0) << get.out;
  EXPECT_NE(get.out.find("GET /hello?x=1 "), std::string::npos) << get.out;
  EXPECT_NE(get.out.find("xff=127.0.0.1"), std::string::npos) << get.out;
  EXPECT_NE(get.out.find("xfp=http"), std::string::npos) << get.out;

  // Ten MiB whose bytes depend on their index, so a body that arrives cut short, padded or out of
  // order gives a different size or digest.
  std::string big(10 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  TempFile file(big);
  Shell post = Curl("--data-binary @" + file.path() + " " + url + "/upload");
  EXPECT_EQ(post.status, 0) << post.out;
  EXPECT_NE(post.out.find(fmt::format("size={} sha={}", big.size(), Sha256Hex(big))), std::string::npos) << post.out;

  // Each request is reported once through on_request, in the order served. The store's List puts
  // the latest exchange first, so list[0] is the POST, with the full upload size.
  auto reqs = run.WaitRequests(2);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/hello?x=1");
  EXPECT_EQ(reqs[0].status, 200);
  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_FALSE(reqs[1].replay);
  auto list = store->List();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].request_size, static_cast<int64_t>(big.size()));
}

TEST_F(AgentEndToEnd, ThreeRequestsOnOneVisitorConnection) {
  TestServer local(EchoService());
  auto server = StartDevserver();
  ASSERT_TRUE(server);
  auto store = inspector::Store::New(1000, 64 << 20);
  AgentRun run(TestConfig(*server, {MakeTunnel("web", local.addr())}, store));
  auto infos = run.WaitConnect();
  ASSERT_EQ(infos.size(), 1u);
  const std::string url = infos[0].url;
  // curl keeps the connection for the URLs of one invocation.
  Shell out = Curl("-v " + url + "/a " + url + "/b " + url + "/c");
  EXPECT_EQ(out.status, 0) << out.out;
  // This verbose curl line proves that the three requests shared one visitor connection; each
  // still gets its own report and inspector record.
  EXPECT_NE(out.out.find("Re-using existing connection"), std::string::npos) << out.out;
  auto reqs = run.WaitRequests(3);
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].path, "/a");
  EXPECT_EQ(reqs[2].path, "/c");
  EXPECT_EQ(store->List().size(), 3u);
}

TEST_F(AgentEndToEnd, ServerSentEventsArriveLive) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  // Sends and flushes the first event, then holds the response open until the test releases it or
  // 20 seconds pass.
  TestServer local([&](net::ResponseWriter& w, net::Request&) {
    w.Header().Set("Content-Type", "text/event-stream");
    w.WriteHeader(200);
    w.Write("data: first\n\n");
    net::Flush(w);
    std::unique_lock lock(mu);
    cv.wait_for(lock, 20s, [&] { return release; });
    w.Write("data: second\n\n");
  });
  auto server = StartDevserver();
  ASSERT_TRUE(server);
  AgentRun run(TestConfig(*server, {MakeTunnel("web", local.addr())}));
  auto infos = run.WaitConnect();
  ASSERT_EQ(infos.size(), 1u);
  auto host = boost::urls::parse_uri(infos[0].url)->encoded_host();

  // The raw client connects to the server itself and selects the tunnel only by Host, the host
  // part of the public URL.
  net::testing::RawClient visitor(server->Address());
  visitor.Send(fmt::format("GET /events HTTP/1.1\r\nHost: {}\r\n\r\n", std::string(host)));
  // The first event arrives while the local service still holds the stream open.
  std::string got = visitor.ReadUntil("data: first\n\n");
  EXPECT_NE(got.find("200"), std::string::npos) << got;
  {
    // release is set under the lock so the handler's wait predicate cannot miss it.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_NE(visitor.ReadUntil("data: second\n\n").find("second"), std::string::npos);
}

TEST_F(AgentEndToEnd, WebSocketEchoReportsTheWholeConnection) {
  // After the 101 the service takes over the socket and echoes raw bytes. The test sends plain
  // text, not WebSocket frames, so the bytes must pass through the tunnel unchanged in both
  // directions.
  TestServer local([](net::ResponseWriter& w, net::Request& r) {
    if (r.header.Get("Upgrade") != "websocket") return;
    w.Header().Set("Upgrade", "websocket");
    w.Header().Set("Connection", "Upgrade");
    w.WriteHeader(101);
    auto c = net::Hijack(w);
    if (!c) return;
    std::byte buf[4096];
    for (;;) {  // echo raw bytes until the visitor leaves
      auto n = (*c)->Read(buf);
      if (!n || !(*c)->Write(std::span<const std::byte>(buf, *n))) return;
    }
  });
  auto server = StartDevserver();
  ASSERT_TRUE(server);
  auto store = inspector::Store::New(1000, 64 << 20);
  AgentRun run(TestConfig(*server, {MakeTunnel("web", local.addr())}, store));
  auto infos = run.WaitConnect();
  ASSERT_EQ(infos.size(), 1u);
  std::string host(boost::urls::parse_uri(infos[0].url)->encoded_host());
  {
    net::testing::RawClient visitor(server->Address());
    visitor.Send(fmt::format(
        "GET /ws HTTP/1.1\r\nHost: {}\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n", host));
    std::string head = visitor.ReadUntil("\r\n\r\n");
    EXPECT_NE(head.find("101"), std::string::npos) << head;
    visitor.Send("ping-1");
    EXPECT_EQ(visitor.ReadN(6), "ping-1");
    std::this_thread::sleep_for(200ms);  // the connection stays open for a while
    visitor.Send("ping-2");
    EXPECT_EQ(visitor.ReadN(6), "ping-2");
  }
  auto reqs = run.WaitRequests(1);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].status, 101);
  EXPECT_GE(reqs[0].duration, 200ms);
  auto list = store->List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(list[0].upgraded);
  EXPECT_EQ(list[0].status, 101);
}

TEST_F(AgentEndToEnd, LocalServiceDownGivesTheErrorPageAndARecordedError) {
  auto server = StartDevserver();
  ASSERT_TRUE(server);
  auto store = inspector::Store::New(1000, 64 << 20);
  // Nothing is expected to listen on port 1, so every forward fails and the visitor gets a 502
  // carrying Retry-After: 5.
  AgentRun run(TestConfig(*server, {MakeTunnel("web", "127.0.0.1:1")}, store));
  auto infos = run.WaitConnect();
  ASSERT_EQ(infos.size(), 1u);
  Shell out = Curl("-i " + infos[0].url + "/");
  EXPECT_NE(out.out.find("HTTP/1.1 502"), std::string::npos) << out.out;
  EXPECT_NE(out.out.find("Retry-After: 5"), std::string::npos) << out.out;
  auto reqs = run.WaitRequests(1);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].status, 502);
  auto list = store->List();
  ASSERT_EQ(list.size(), 1u);
  auto ex = store->Get(list[0].id);
  ASSERT_TRUE(ex);
  // rfind with position 0 is a prefix test: the recorded error starts with the upstream and the
  // words did not answer.
  EXPECT_EQ(ex->error.rfind("http://127.0.0.1:1 did not answer: ", 0), 0u) << ex->error;
}

TEST_F(AgentEndToEnd, ReplayedPostCarriesTheRecordedBody) {
  std::mutex mu;
  std::vector<std::string> bodies;
  TestServer local([&](net::ResponseWriter& w, net::Request& r) {
    auto body = net::ReadAll(*r.body);
    std::lock_guard lock(mu);
    bodies.push_back(fmt::format("{} {} {}", r.method, r.header.Get("Content-Length"), body ? *body : "?"));
    w.Write("ok");
  });
  auto server = StartDevserver();
  ASSERT_TRUE(server);
  auto store = inspector::Store::New(1000, 64 << 20);
  AgentRun run(TestConfig(*server, {MakeTunnel("web", local.addr())}, store));
  auto infos = run.WaitConnect();
  ASSERT_EQ(infos.size(), 1u);
  Shell out = Curl("--data-binary 'a=1&b=two' " + infos[0].url + "/form");
  ASSERT_EQ(out.status, 0) << out.out;
  ASSERT_EQ(run.WaitRequests(1).size(), 1u);
  auto first = store->List().at(0);

  // Replay returns an empty error on success. The replay is then reported with replay set and
  // recorded with replay_of pointing at the original.
  ASSERT_FALSE(store->Replay(store->Get(first.id)));
  auto reqs = run.WaitRequests(2);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_TRUE(reqs[1].replay);
  EXPECT_EQ(reqs[1].status, 200);
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(bodies.size(), 2u);
    // Content-Length 9 is the length of a=1&b=two, so the replay carried the recorded body and its
    // size.
    EXPECT_EQ(bodies[1], "POST 9 a=1&b=two");
  }
  auto list = store->List();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].replay_of, first.id);

  // A tunnel the run does not have.
  auto other = std::make_shared<inspector::Exchange>(*store->Get(first.id));
  other->tunnel = "gone";
  base::Error e = store->Replay(other);
  EXPECT_EQ(e.Text(), "the tunnel \"gone\" is not open any more");
}

// want is the exact error text the run must return.
struct FatalCase {
  std::string name;
  devserver::Options opts;
  std::string token;
  std::string want;
};

// Each case must end the run within 20 s with a fatal error whose text is exact. A 403 refusal
// reads the same as a wrong token, a Welcome error is passed on verbatim, and a final Goodbye gets
// a prefix.
TEST(AgentFatal, RefusalsThatReconnectingCannotMend) {
  std::vector<FatalCase> cases;
  cases.push_back({"wrong token", {}, "not-the-token", "the server rejected the token"});
  {
    devserver::Options o;
    o.refuse_status = 403;
    cases.push_back({"forbidden", o, kToken, "the server rejected the token"});
  }
  {
    devserver::Options o;
    o.welcome_error = "your plan allows one tunnel";
    cases.push_back({"welcome error", o, kToken, "your plan allows one tunnel"});
  }
  {
    devserver::Options o;
    o.goodbye = "tunnel deleted in the dashboard";
    o.goodbye_after = 10ms;
    o.goodbye_final = true;
    cases.push_back({"final goodbye", o, kToken, "the server closed the tunnel: tunnel deleted in the dashboard"});
  }
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = StartDevserver(c.opts);
    ASSERT_TRUE(server);
    Config cfg = TestConfig(*server, {MakeTunnel("web", "127.0.0.1:1")});
    cfg.token = c.token;
    AgentRun run(std::move(cfg));
    base::Error result;
    ASSERT_TRUE(run.WaitFinished(20s, &result));
    EXPECT_TRUE(IsFatal(result));
    EXPECT_EQ(result.Text(), c.want);
  }
}

TEST(AgentFatal, NotAnAgentEndpointNamesTheServerAsGiven) {
  TestServer plain([](net::ResponseWriter& w, net::Request& r) { net::NotFound(w, r); });
  Config cfg;
  // The trailing slash stays in the error text, which names the server exactly as configured.
  cfg.server = "http://" + plain.addr() + "/";  // as a user might type it
  cfg.token = kToken;
  cfg.version = "0.1.0";
  cfg.tunnels = {MakeTunnel("web", "127.0.0.1:1")};
  // Run is called on this thread with a Stop that never fires, so it returns only because the
  // failure is fatal.
  base::Error e = agent::Run(base::Stop(), cfg);
  EXPECT_TRUE(IsFatal(e));
  EXPECT_EQ(e.Text(), "http://" + plain.addr() + "/ is not an ironwharf agent endpoint");
}

TEST(AgentFatal, StartChecks) {
  Config cfg;
  // Three start checks in turn: an empty server, two tunnels with one name, then an empty tunnel
  // list, each with its own text.
  cfg.server = "";
  cfg.tunnels = {MakeTunnel("web", "127.0.0.1:1")};
  EXPECT_EQ(agent::Run(base::Stop(), cfg).Text(), "no tunnel server configured");
  // A non-empty server lets the next check be the one that fails.
  cfg.server = "127.0.0.1:9";
  cfg.tunnels = {MakeTunnel("web", "127.0.0.1:1"), MakeTunnel("web", "127.0.0.1:2")};
  base::Error twice = agent::Run(base::Stop(), cfg);
  EXPECT_TRUE(IsFatal(twice));
  EXPECT_EQ(twice.Text(), "tunnel name \"web\" is empty or used twice");
  cfg.tunnels = {};
  auto store = inspector::Store::New(10, 1 << 20);
  cfg.inspector = store;
  EXPECT_EQ(agent::Run(base::Stop(), cfg).Text(), "no tunnels configured");
  // The replayer was registered all the same; the run is over, so it refuses.
  inspector::Exchange ex;
  ex.tunnel = "web";
  EXPECT_EQ(store->Replay(std::make_shared<inspector::Exchange>(ex)).Text(),
            "the tunnel \"web\" is not open any more");
}

TEST(AgentReconnect, RetriedEndingsAskAgainForTheAssignedSubdomain) {
  devserver::Options o;
  // The server drops every session after 50 ms, so the agent keeps reconnecting; the test waits
  // for three sessions.
  o.drop_after = 50ms;
  o.drop_every = true;
  auto server = StartDevserver(o);
  ASSERT_TRUE(server);
  AgentRun run(TestConfig(*server, {MakeTunnel("web", "127.0.0.1:1")}));
  ASSERT_TRUE(server->WaitSessions(3, 20s));
  run.Stop();
  base::Error result;
  // Stop already joins the thread, so this wait only reads the result; a stopped run returns an
  // empty error.
  ASSERT_TRUE(run.WaitFinished(1s, &result));
  EXPECT_FALSE(result) << result.Text();  // stopped: success
  auto sessions = server->Sessions();
  ASSERT_GE(sessions.size(), 3u);
  ASSERT_EQ(sessions[0].hello.tunnels.size(), 1u);
  EXPECT_EQ(sessions[0].hello.tunnels[0].subdomain, "");  // none configured: the server picks
  const std::string assigned = sessions[0].welcome.tunnels.at(0).subdomain;
  EXPECT_FALSE(assigned.empty());
  // Each Hello after the first asks for the subdomain that the first Welcome assigned, so the
  // public URL stays the same across reconnects.
  for (size_t i = 1; i < sessions.size(); ++i) EXPECT_EQ(sessions[i].hello.tunnels.at(0).subdomain, assigned);
}

TEST(AgentReconnect, NonFinalGoodbyeIsRetried) {
  devserver::Options o;
  o.goodbye = "maintenance";
  o.goodbye_after = 20ms;
  auto server = StartDevserver(o);
  ASSERT_TRUE(server);
  AgentRun run(TestConfig(*server, {MakeTunnel("web", "127.0.0.1:1")}));
  EXPECT_TRUE(server->WaitSessions(2, 20s));
  // A second session shows that the Goodbye led to a reconnect, and the run is still going.
  EXPECT_FALSE(run.WaitFinished(10ms));
}

TEST(AgentReconnect, HundredReconnectsLeaveNoThreadsOrDescriptorsBehind) {
  devserver::Options o;
  o.drop_after = 1ms;
  o.drop_every = true;
  auto server = StartDevserver(o);
  ASSERT_TRUE(server);
  auto store = inspector::Store::New(10, 1 << 20);
  Config cfg = TestConfig(*server, {MakeTunnel("web", "127.0.0.1:1")}, store);
  // Reconnect delays of 2 ms let a hundred sessions happen within the 60 s wait.
  cfg.timing.first_delay = 2ms;
  cfg.timing.max_delay = 2ms;
  // A few sessions first, so that everything lazily made once is there before counting.
  auto warm = std::make_unique<AgentRun>(cfg);
  ASSERT_TRUE(server->WaitSessions(3, 20s));
  warm.reset();
  std::this_thread::sleep_for(100ms);
  // Baselines are taken after the warm-up run is gone and has had 100 ms to wind down.
  const size_t fds = OpenFDs(), threads = Threads();
  const size_t before = server->Sessions().size();
  {
    AgentRun run(cfg);
    ASSERT_TRUE(server->WaitSessions(before + 100, 60s));
  }
  // Closing the server first releases its own descriptors and threads before the counts are
  // compared; counts may fall but not rise.
  server->Close();
  std::this_thread::sleep_for(100ms);
  EXPECT_LE(OpenFDs(), fds);
  EXPECT_LE(Threads(), threads);
}

}  // namespace
}  // namespace ironwharf::agent::testing
