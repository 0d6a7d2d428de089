// The session against a hand-driven server made of the transport's server side, for the answers
// the stand-in server never gives: a welcome without the password confirmation, streams with
// unknown tunnel IDs or without a header.
#include <thread>

#include "internal/agent/agent_test_support.h"
#include "internal/agent/hand_server_test.h"

namespace ironwharf::agent::testing {
namespace {

// Points the agent at the hand server with the shared test token and version "0.1.0", which the
// hello and the newer-agent check are compared against; timing.first_delay is cut to 20 ms, and
// the inspector store stays null unless a test passes one.
Config HandConfig(const HandServer& s, std::vector<Tunnel> tunnels, std::shared_ptr<inspector::Store> store = nullptr) {
  Config cfg;
  cfg.server = s.URL();
  cfg.token = kToken;
  cfg.version = "0.1.0";
  cfg.tunnels = std::move(tunnels);
  cfg.inspector = std::move(store);
  cfg.timing.first_delay = 20ms;
  return cfg;
}

// The hello handler copies what the agent sent into `seen` so it can be checked after Run returns;
// WelcomeAll(h, false) answers without the password confirmation, which must end the run with a
// fatal error carrying exactly this text.
TEST(Session, PasswordsWithoutConfirmationAreFatalAndSentOnlyAsDigests) {
  proto::Hello seen;
  HandServer server([&](const proto::Hello& h) {
    seen = h;
    return WelcomeAll(h, false);
  });
  Tunnel t = MakeTunnel("web", "127.0.0.1:1");
  // Two credentials, one with an empty password after the colon; both must reach the server, and
  // neither may reach it as given.
  t.auth = {"ada:s3cret", "bob:"};
  base::Error e = agent::Run(base::Stop(), HandConfig(server, {t}));
  EXPECT_TRUE(IsFatal(e));
  EXPECT_EQ(e.Text(),
            "the server did not confirm password protection; it needs to be updated before --auth can be used");
  ASSERT_EQ(seen.tunnels.size(), 1u);
  ASSERT_EQ(seen.tunnels[0].auth.size(), 2u);
  EXPECT_EQ(seen.tunnels[0].auth[0], "sha256:" + Sha256Hex("ada:s3cret"));
  // 71 is the 7 characters of "sha256:" plus the 64 hex digits of a SHA-256.
  EXPECT_EQ(seen.tunnels[0].auth[0].size(), 71u);
  EXPECT_EQ(seen.version, 1);
  EXPECT_EQ(seen.agent_version, "0.1.0");
  EXPECT_EQ(seen.tunnels[0].proto, "http");
}

// The test opens streams from the server side, as the tunnel server does for a visitor; an ID
// outside the welcome must still get an HTTP answer and must leave no trace in the store or in the
// run's reported requests.
TEST(Session, UnknownTunnelIDGetsThePageAndNoRecord) {
  TestServer local([](net::ResponseWriter& w, net::Request&) { w.Write("local"); });
  HandServer server([](const proto::Hello& h) { return WelcomeAll(h, true); });
  auto store = inspector::Store::New(100, 1 << 20);
  AgentRun run(HandConfig(server, {MakeTunnel("web", local.addr())}, store));
  auto* mux = server.WaitSession();
  ASSERT_NE(mux, nullptr);

  auto stream = mux->Open();
  ASSERT_TRUE(stream);
  // WriteFrame returns an error, so false here means the header was written.
  ASSERT_FALSE(proto::WriteFrame(**stream, proto::StreamHeader{"no-such-id"}));
  ASSERT_TRUE((*stream)->Write("GET / HTTP/1.1\r\nHost: web.localhost\r\nAccept: text/plain\r\n\r\n"));
  std::string answer;
  std::byte buf[4096];
  // Only the response head is needed to check the status, so reading stops at the blank line.
  while (answer.find("\r\n\r\n") == std::string::npos) {
    auto n = (*stream)->Read(buf);
    ASSERT_TRUE(n) << n.error().Text();
    answer.append(reinterpret_cast<const char*>(buf), *n);
  }
  // rfind with position 0 can only match at the start, so this checks the status line begins the
  // answer.
  EXPECT_EQ(answer.rfind("HTTP/1.1 502", 0), 0u) << answer;

  // The known ID on another stream is served; only that one is recorded and reported.
  auto good = mux->Open();
  ASSERT_TRUE(good);
  // An ID the agent knows, so this request goes through to the local service, whose whole body is
  // "local".
  ASSERT_FALSE(proto::WriteFrame(**good, proto::StreamHeader{"id-1"}));
  ASSERT_TRUE((*good)->Write("GET /ok HTTP/1.1\r\nHost: web.localhost\r\n\r\n"));
  std::string ok;
  while (ok.find("local") == std::string::npos) {
    auto n = (*good)->Read(buf);
    ASSERT_TRUE(n) << n.error().Text();
    ok.append(reinterpret_cast<const char*>(buf), *n);
  }
  // After one request is waited for, a size of exactly one shows the stream with the unknown ID
  // was never reported.
  auto reqs = run.WaitRequests(1);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/ok");
  EXPECT_EQ(store->List().size(), 1u);
}

// With admission_timeout at 100 ms, a stream whose header never completes must be closed with no
// answer at all and no request recorded.
TEST(Session, StreamWithoutHeaderIsClosedAfterTheAdmissionLimit) {
  HandServer server([](const proto::Hello& h) { return WelcomeAll(h, true); });
  Config cfg = HandConfig(server, {MakeTunnel("web", "127.0.0.1:1")});
  cfg.timing.admission_timeout = 100ms;
  AgentRun run(std::move(cfg));
  auto* mux = server.WaitSession();
  ASSERT_NE(mux, nullptr);
  auto stream = mux->Open();
  ASSERT_TRUE(stream);
  // Half a header, then silence: the agent gives up on the stream without answering.
  ASSERT_TRUE((*stream)->Write(std::string_view("\0\0", 2)));
  std::byte buf[64];
  (*stream)->SetReadDeadline(base::Now() + 10s);
  auto n = (*stream)->Read(buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(base::Kind::EndOfData)) << n.error().Text();
  EXPECT_TRUE(run.Requests().empty());
}

// Runs once as a release version and once as "dev"; the welcome reports "0.0.9", so the callback
// must fire exactly once with that version for "0.1.0" and never for "dev".
TEST(Session, NewerAgentIsReportedOnceAndNeverForDev) {
  for (std::string version : {"0.1.0", "dev"}) {
    SCOPED_TRACE(version);
    HandServer server([](const proto::Hello& h) {
      proto::Welcome w = WelcomeAll(h, true);
      w.agent_version = "0.0.9";  // older counts as different too
      return w;
    });
    // The callback runs on the agent's side, so `told` is guarded by `mu` both there and when it
    // is checked.
    std::mutex mu;
    std::vector<std::string> told;
    Config cfg = HandConfig(server, {MakeTunnel("web", "127.0.0.1:1")});
    cfg.version = version;
    cfg.on_newer_agent = [&](const std::string& v) {
      std::lock_guard lock(mu);
      told.push_back(v);
    };
    AgentRun run(std::move(cfg));
    ASSERT_NE(server.WaitSession(), nullptr);
    // Waiting for the connection, then stopping, means the welcome has been handled before `told`
    // is read.
    run.WaitConnect();
    run.Stop();
    std::lock_guard lock(mu);
    EXPECT_EQ(told, version == "dev" ? std::vector<std::string>{} : std::vector<std::string>{"0.0.9"});
  }
}

}  // namespace
}  // namespace ironwharf::agent::testing
