// The stand-in server in-process, seen from both sides on loopback: an agent built from the
// transport pieces, and visitors speaking raw HTTP.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "internal/net/selfsigned.h"
#include "internal/net/tls.h"
#include "internal/transport/ws_dial.h"
#include "tools/devserver/credentials.h"
#include "tools/devserver/server.h"
#include "tools/devserver/test_agent_test.h"

namespace ironwharf::devserver {
namespace {

using namespace testing;

// An agent-side handler that answers with what it received: method, target, Host, every
// header field, and the body.
void Echo(net::ResponseWriter& w, net::Request& r) {
  // Writes one line per value, so a field repeated in the request shows as several lines. The
  // tests search for "\nName: value\n".
  std::string out = "method=" + r.method + "\ntarget=" + r.target + "\nhost=" + r.host + "\n";
  for (const auto& [name, values] : r.header) {
    for (const auto& v : values) out += name + ": " + v + "\n";
  }
  // A body read error is shown in angle brackets in place of the body instead of failing the
  // request.
  auto body = net::ReadAll(*r.body);
  out += "body=" + (body ? *body : "<" + body.error().Text() + ">") + "\n";
  w.Header().Set("Content-Type", "text/plain");
  w.Write(out);
}

// The status the server answers an upgrade with that carries this Authorization value (101
// when the agent got in).
int UpgradeStatus(const Server& s, std::optional<std::string> authorization) {
  // Dials the agent endpoint over WebSocket with the given header. A successful dial means the
  // upgrade answered 101.
  transport::ws::DialOptions o;
  if (authorization) o.header.Set("Authorization", *authorization);
  auto ws = transport::ws::Dial(base::Stop().WithTimeout(kPatience), s.BaseURL() + "/_ironwharf/agent", o);
  if (ws) return 101;
  // Otherwise RefusedStatus takes the status from the failed dial's error.
  return RefusedStatus(ws.error());
}

// The cases imply that the server from StartServer accepts the tokens "secret" and "other". Every
// other value is refused with 401 before any upgrade.
TEST(AgentEndpoint, TokensAreCheckedBeforeTheUpgrade) {
  LogCapture logs;
  auto s = StartServer(logs);
  ASSERT_TRUE(s);
  const std::pair<std::optional<std::string>, int> cases[] = {
      {std::nullopt, 401},
      {"Bearer wrong", 401},
      {"Bearer secre", 401},         // a prefix of a real token
      {"Bearer secretsecret", 401},  // a real token with more after it
      {"Bearer ", 401},
      {"Basic c2VjcmV0", 401},       // the token under another scheme
      {"Bearer secret", 101},
      {"bearer other", 101},         // the second token; the scheme in any case
  };
  for (const auto& [auth, want] : cases) EXPECT_EQ(UpgradeStatus(*s, auth), want) << auth.value_or("(none)");
  // Eight cases with two admitted leave six refusals, and six "agent refused" lines with status
  // 401 are expected.
  EXPECT_EQ(logs.Lines({"msg=\"agent refused\"", "status=401"}).size(), 6u) << logs.Text();
}

TEST(AgentEndpoint, RefusalTellsTheAgentHowToAuthenticate) {
  LogCapture logs;
  auto s = StartServer(logs);
  ASSERT_TRUE(s);
  auto a = TestAgent::Connect(*s, "wrong", HelloFor({Ask("web")}));
  ASSERT_FALSE(a);
  // The refusal's response head travels on the error as a detail; without it the assertion prints
  // the error text.
  const auto* head = a.error().Detail<transport::ResponseHead>();
  ASSERT_NE(head, nullptr) << a.error().Text();
  EXPECT_EQ(head->status, 401);
  // The 401 must offer the Bearer scheme in Www-Authenticate.
  EXPECT_TRUE(head->header.Get("Www-Authenticate").starts_with("Bearer")) << head->header.Get("Www-Authenticate");
}

TEST(ServerHost, OtherPathsAreNotFoundAndAPlainRequestIsNoUpgrade) {
  LogCapture logs;
  auto s = StartServer(logs);
  ASSERT_TRUE(s);
  Visitor v(s->Address());
  // The listen address is the server's own host, where "/" has no handler.
  EXPECT_EQ(v.Get(s->Address(), "/").status, 404);
  // "localhost" itself is not under the domain "localhost", which needs a label and a dot. So it
  // too is the server's own host.
  EXPECT_EQ(v.Get("localhost:" + PortOf(*s), "/anything").status, 404);
  // With no downloads folder configured, the download path answers 404.
  EXPECT_EQ(v.Get(s->Address(), "/agent/latest.json").status, 404);  // no downloads folder
  // With the right token but no upgrade the endpoint says what is missing.
  auto a = v.Get(s->Address(), "/_ironwharf/agent", "Authorization: Bearer secret\r\n");
  // A request with the right token but no upgrade is expected to get 426 with Upgrade: websocket.
  EXPECT_EQ(a.status, 426);
  EXPECT_EQ(a.Field("Upgrade"), "websocket");
}

TEST(Welcome, DescribesEveryTunnelAsOpened) {
  LogCapture logs;
  Options o;
  // Only "Lab" is configured. So the api tunnel's "Office VPN" is unknown, and "lab" matches Lab
  // regardless of case.
  o.networks = {NamedNetwork{"Lab", {"192.0.2.0/24"}}};
  auto s = StartServer(logs, o);
  ASSERT_TRUE(s);
  auto web = Ask("web", "MyApp");
  auto api = Ask("api");
  api.log_bodies = true;
  api.auth = {AuthDigest("ada:pw"), AuthDigest("bob:pw")};
  api.allow = {" 10.0.0.0/8 ", "Office VPN", "lab"};
  auto quiet = Ask("quiet", "quiet");
  quiet.no_log = true;
  quiet.log_bodies = true;
  auto a = MustConnect(*s, HelloFor({web, api, quiet}));
  ASSERT_TRUE(a);
  const auto& w = a->welcome();
  EXPECT_EQ(w.error, "");
  EXPECT_EQ(w.agent_version, "");  // nothing to offer without downloads
  ASSERT_EQ(w.tunnels.size(), 3u);

  const auto& t0 = w.tunnels[0];
  EXPECT_EQ(t0.name, "web");
  // The requested "MyApp" is lower-cased for both the subdomain and the URL.
  EXPECT_EQ(t0.subdomain, "myapp");
  EXPECT_EQ(t0.domain, "localhost");
  EXPECT_EQ(t0.url, "http://myapp.localhost:" + PortOf(*s));
  EXPECT_EQ(t0.url, s->URLOf("myapp.localhost"));
  EXPECT_EQ(t0.logging, "requests");
  EXPECT_FALSE(t0.is_protected);
  EXPECT_EQ(t0.access, "");

  const auto& t1 = w.tunnels[1];
  EXPECT_EQ(t1.name, "api");
  // A tunnel that asks for no subdomain gets a valid 8-character label.
  EXPECT_TRUE(ValidLabel(t1.subdomain)) << t1.subdomain;
  EXPECT_EQ(t1.subdomain.size(), 8u);
  EXPECT_EQ(t1.url, "http://" + t1.subdomain + ".localhost:" + PortOf(*s));
  EXPECT_EQ(t1.logging, "bodies");
  // Two password digests make the tunnel protected. The access text keeps each allow entry as
  // written, trimmed.
  EXPECT_TRUE(t1.is_protected);
  EXPECT_EQ(t1.access, "only 10.0.0.0/8, Office VPN (unknown here, admits nobody), lab (192.0.2.0/24)");

  // no_log wins over log_bodies.
  EXPECT_EQ(w.tunnels[2].logging, "off");

  // Every tunnel gets an ID, non-empty and distinct within the Welcome.
  std::set<std::string> ids;
  for (const auto& t : w.tunnels) ids.insert(t.id);
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_FALSE(ids.contains(""));

  // The session is on record with what its Hello asked.
  ASSERT_TRUE(s->WaitSessions(1, kPatience));
  auto rec = s->Sessions().at(0);
  // The record holds the Hello and Welcome as exchanged. It is not marked ended while the agent
  // stays connected.
  EXPECT_EQ(rec.hello, HelloFor({web, api, quiet}));
  EXPECT_EQ(rec.welcome, w);
  EXPECT_FALSE(rec.ended);
  // The log shows the subdomain both as requested and as given; the api tunnel requested none.
  EXPECT_EQ(logs.Lines({"msg=\"tunnel opened\"", "tunnel=web", "requested=MyApp", "subdomain=myapp"}).size(), 1u)
      << logs.Text();
  EXPECT_EQ(logs.Lines({"msg=\"tunnel opened\"", "tunnel=api", "requested=\"\""}).size(), 1u) << logs.Text();
}

TEST(Welcome, OffersTheVersionOfTheDownloadsFolder) {
  TempFolder dir("devserver-offer");
  // latest.json in the folder carries the version the Welcome offers.
  std::ofstream(dir / "latest.json") << R"({"version":"0.2.0","files":{}})";
  LogCapture logs;
  Options o;
  o.downloads = dir.string();
  auto s = StartServer(logs, o);
  ASSERT_TRUE(s);
  auto a = MustConnect(*s, HelloFor({Ask("web")}));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->welcome().agent_version, "0.2.0");
  // A description without a version offers nothing.
  std::ofstream(dir / "latest.json", std::ios::trunc) << R"({"files":{}})";
  auto b = MustConnect(*s, HelloFor({Ask("web")}));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->welcome().agent_version, "");
  EXPECT_EQ(logs.Lines({"level=WARN", "names no version"}).size(), 1u) << logs.Text();
}

TEST(Welcome, ATakenSubdomainGivesAFreshOneUntilItIsFree) {
  LogCapture logs;
  auto s = StartServer(logs);
  ASSERT_TRUE(s);
  auto first = MustConnect(*s, HelloFor({Ask("web", "shop")}));
  ASSERT_TRUE(first);
  // The first agent keeps the subdomain it asked for.
  EXPECT_EQ(first->info().subdomain, "shop");
  auto second = MustConnect(*s, HelloFor({Ask("web", "shop")}));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->welcome().error, "");
  // A taken subdomain is no error: the second agent gets another valid label instead.
  EXPECT_NE(second->info().subdomain, "shop");
  EXPECT_TRUE(ValidLabel(second->info().subdomain));
  // One agent cannot hold the same subdomain twice either.
  auto both = MustConnect(*s, HelloFor({Ask("a", "twin"), Ask("b", "TWIN")}));
  ASSERT_TRUE(both);
  EXPECT_EQ(both->info(0).subdomain, "twin");
  // "TWIN" and "twin" count as the same subdomain, so the second tunnel of this Hello gets another
  // one.
  EXPECT_NE(both->info(1).subdomain, "twin");

  first->Close();
  // Waits for session 1, the first agent's, to end before asking for "shop" again.
  ASSERT_TRUE(s->WaitSessionEnded(1, kPatience));
  auto third = MustConnect(*s, HelloFor({Ask("web", "shop")}));
  ASSERT_TRUE(third);
  EXPECT_EQ(third->info().subdomain, "shop");
}

TEST(Welcome, AHostnameIsServedAndNotShared) {
  LogCapture logs;
  auto s = StartServer(logs);
  ASSERT_TRUE(s);
  auto t = Ask("web");
  // The hostname appears lower-cased in the URL, and a tunnel served at a hostname has no
  // subdomain.
  t.hostname = "Dev.Example.Test";
  auto a = MustConnect(*s, HelloFor({t}));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->info().url, "http://dev.example.test:" + PortOf(*s));
  EXPECT_EQ(a->info().subdomain, "");
  a->Serve(Echo);
  Visitor v(s->Address());
  // The lower-cased hostname with the port reaches the agent's Echo handler.
  auto got = v.Get("dev.example.test:" + PortOf(*s), "/x");
  EXPECT_EQ(got.status, 200);
  EXPECT_NE(got.body.find("target=/x\n"), std::string::npos) << got.body;

  auto b = MustConnect(*s, HelloFor({t}));
  ASSERT_TRUE(b);
  // The second agent still connects, but its Welcome carries the error and no tunnels.
  EXPECT_EQ(b->welcome().error, "hostname \"dev.example.test\" is in use");
  EXPECT_TRUE(b->welcome().tunnels.empty());
}

// A server with one agent whose tunnel "web" is served at myapp.localhost.
class WebTunnel : public ::testing::Test {
 protected:
  // A fatal assertion here ends SetUp, and gtest then skips the test body.
  void SetUp() override {
    s = StartServer(logs);
    ASSERT_TRUE(s);
    a = MustConnect(*s, HelloFor({Ask("web", "myapp")}));
    ASSERT_TRUE(a);
    // The Host field visitors send, including the server's port.
    host = "myapp.localhost:" + PortOf(*s);
  }

  LogCapture logs;
  std::unique_ptr<Server> s;
  std::unique_ptr<TestAgent> a;
  std::string host;
};

TEST_F(WebTunnel, RequestsReachTheAgentWithForwardedFields) {
  a->Serve(Echo);
  Visitor v(s->Address());
  // What the visitor claims about forwarding is replaced, not passed on.
  auto got = v.Get(host, "/a/b%20c?q=1&r",
                   "X-Forwarded-For: 203.0.113.9\r\nX-Forwarded-Host: evil.test\r\n"
                   "X-Forwarded-Proto: https\r\nForwarded: for=203.0.113.9\r\nX-Custom: kept\r\n");
  ASSERT_EQ(got.status, 200) << got.head;
  EXPECT_NE(got.body.find("method=GET\n"), std::string::npos) << got.body;
  EXPECT_NE(got.body.find("target=/a/b%20c?q=1&r\n"), std::string::npos) << got.body;
  EXPECT_NE(got.body.find("host=" + host + "\n"), std::string::npos) << got.body;
  // X-Forwarded-For carries the visitor's actual loopback address and X-Forwarded-Host the Host it
  // sent. X-Forwarded-Proto carries the plain-HTTP scheme.
  EXPECT_NE(got.body.find("\nX-Forwarded-For: 127.0.0.1\n"), std::string::npos) << got.body;
  EXPECT_NE(got.body.find("\nX-Forwarded-Host: " + host + "\n"), std::string::npos) << got.body;
  EXPECT_NE(got.body.find("\nX-Forwarded-Proto: http\n"), std::string::npos) << got.body;
  EXPECT_NE(got.body.find("\nX-Custom: kept\n"), std::string::npos) << got.body;
  // None of the forwarding values the visitor sent may reach the agent, and its Forwarded field is
  // dropped entirely.
  EXPECT_EQ(got.body.find("203.0.113.9"), std::string::npos) << got.body;
  EXPECT_EQ(got.body.find("evil.test"), std::string::npos) << got.body;
  EXPECT_EQ(got.body.find("Forwarded: for"), std::string::npos) << got.body;
  // The stream carried the tunnel's ID in its header.
  EXPECT_EQ(a->Streams(), std::vector<std::string>{a->info().id});
  // One log line for the request.
  auto lines = logs.WaitLines({"msg=request", "tunnel=web", "method=GET", "status=200", "remote=127.0.0.1"});
  EXPECT_EQ(lines.size(), 1u) << logs.Text();
}

TEST_F(WebTunnel, HostsMatchWithoutCaseAndWithOrWithoutPort) {
  a->Serve(Echo);
  // Mixed case, no port and a trailing dot each reach the tunnel, and every variant uses its own
  // connection.
  for (std::string variant : {"MyApp.LocalHost:" + PortOf(*s), std::string("myapp.localhost"), std::string("myapp.localhost.")}) {
    Visitor v(s->Address());
    EXPECT_EQ(v.Get(variant).status, 200) << variant;
  }
  // A host under the domain without a tunnel gets the page that says so; the agent sees nothing.
  Visitor v(s->Address());
  auto none = v.Get("nope.localhost:" + PortOf(*s), "/x");
  EXPECT_EQ(none.status, 404);
  EXPECT_TRUE(none.Field("Content-Type").starts_with("text/html")) << none.head;
  EXPECT_NE(none.body.find("No tunnel is open at nope.localhost."), std::string::npos) << none.body;
  // Three streams, one per variant; the nope request opened none.
  EXPECT_EQ(a->Streams().size(), 3u);
}

TEST(Visitors, TunnelsLiveUnderTheConfiguredDomain) {
  LogCapture logs;
  Options o;
  // Start lower-cases the domain, as the tunnel's info and URL show.
  o.domain = "Tunnels.TEST";
  auto s = StartServer(logs, o);
  ASSERT_TRUE(s);
  auto a = MustConnect(*s, HelloFor({Ask("web", "myapp")}));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->info().domain, "tunnels.test");
  EXPECT_EQ(a->info().url, "http://myapp.tunnels.test:" + PortOf(*s));
  a->Serve(Echo);
  Visitor v(s->Address());
  EXPECT_EQ(v.Get("MYAPP.tunnels.test").status, 200);
  auto none = v.Get("nope.tunnels.test");
  EXPECT_EQ(none.status, 404);
  EXPECT_NE(none.body.find("No tunnel is open at nope.tunnels.test."), std::string::npos) << none.body;
  // Under another domain the name is no tunnel's, and the server answers for itself.
  auto other = v.Get("myapp.localhost");
  EXPECT_EQ(other.status, 404);
  // This plain-text 404 is the server's own answer, unlike the HTML no-tunnel page.
  EXPECT_EQ(other.body, "404 page not found\n");
  // Only the MYAPP request opened a stream.
  EXPECT_EQ(a->Streams().size(), 1u);
}

TEST_F(WebTunnel, OneStreamPerVisitorConnection) {
  a->Serve(Echo);
  {
    Visitor v(s->Address());
    for (int i = 0; i < 3; ++i) {
      auto got = v.Get(host, "/n" + std::to_string(i));
      EXPECT_EQ(got.status, 200);
      EXPECT_NE(got.body.find("target=/n" + std::to_string(i) + "\n"), std::string::npos) << got.body;
    }
    // Three requests on one kept-alive connection share a single stream.
    EXPECT_EQ(a->Streams().size(), 1u);
  }
  Visitor other(s->Address());
  EXPECT_EQ(other.Get(host).status, 200);
  // A second connection opens a second stream.
  EXPECT_EQ(a->Streams().size(), 2u);
}

TEST_F(WebTunnel, BodiesStreamBothWays) {
  // The agent answers the first piece of the body before the rest exists: the visitor sends
  // the rest only after it has seen that answer, so neither side can be buffered whole.
  a->Serve([](net::ResponseWriter& w, net::Request& r) {
    std::byte buf[5];
    // Reads exactly the 5 bytes of "hello"; a false result means the read succeeded.
    ASSERT_FALSE(net::ReadFull(*r.body, buf));
    w.Header().Set("Content-Type", "text/plain");
    w.Write("first:" + std::string(reinterpret_cast<const char*>(buf), 5) + "\n");
    // The flush sends the first answer before the rest of the body is read.
    ASSERT_FALSE(net::Flush(w));
    auto rest = net::ReadAll(*r.body);
    ASSERT_TRUE(rest);
    w.Write("rest:" + std::to_string(rest->size()) + "\n");
  });
  Visitor v(s->Address());
  // Sends the head and only the first 5-byte chunk, without the final chunk.
  v.Send("POST /upload HTTP/1.1\r\nHost: myapp.localhost:" + PortOf(*s) +
         "\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n");
  std::string head = v.ReadUntil("\r\n\r\n");
  EXPECT_NE(head.find("200 OK"), std::string::npos) << head;
  // The test expects chunked framing for this response.
  EXPECT_NE(base::ToLower(head).find("transfer-encoding: chunked"), std::string::npos) << head;
  std::string first = v.ReadUntil("first:hello\n");
  EXPECT_TRUE(first.ends_with("first:hello\n")) << first;
  std::string big(300 * 1024, 'x');  // more than a stream window
  // The chunk size is written in hex, as chunked encoding requires, and is followed by the
  // zero-length final chunk.
  v.Send(fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", big.size(), big));
  std::string rest = v.ReadUntil("0\r\n\r\n");
  // The agent reports the length of the rest, 300 * 1024 = 307200 bytes.
  EXPECT_NE(rest.find("rest:" + std::to_string(big.size()) + "\n"), std::string::npos) << rest;
}

TEST_F(WebTunnel, UpgradesBecomeATwoWayCopy) {
  a->Serve([](net::ResponseWriter& w, net::Request& r) {
    EXPECT_EQ(r.header.Get("Upgrade"), "echo");
    w.Header().Set("Connection", "Upgrade");
    w.Header().Set("Upgrade", "echo");
    w.WriteHeader(101);
    // After the 101 the agent takes the raw connection. It upper-cases every byte it reads until a
    // read or write fails.
    auto c = net::Hijack(w);
    ASSERT_TRUE(c);
    std::byte buf[256];
    for (;;) {
      auto n = (*c)->Read(buf);
      if (!n) break;
      std::string s(reinterpret_cast<const char*>(buf), *n);
      for (auto& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      if (!(*c)->Write(s)) break;
    }
  });
  Visitor v(s->Address());
  v.Send("GET /ws HTTP/1.1\r\nHost: myapp.localhost:" + PortOf(*s) + "\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\n");
  std::string head = v.ReadUntil("\r\n\r\n");
  EXPECT_TRUE(head.starts_with("HTTP/1.1 101 ")) << head;
  for (std::string word : {"ping", "and more"}) {
    v.Send(word);
    std::string want = word;
    for (auto& ch : want) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // ReadN reads exactly the echoed length, so each word is checked on its own.
    EXPECT_EQ(v.ReadN(want.size()), want);
  }
  // Closing the visitor's write side ends the agent's reads, so its loop exits. ReadAll then sees
  // only the end of the stream.
  ASSERT_FALSE(v.conn().CloseWrite());
  EXPECT_EQ(v.ReadAll(), "");  // the agent's side ends too
  // The upgrade logs one request line with status 101.
  EXPECT_EQ(logs.WaitLines({"msg=request", "path=/ws", "status=101"}).size(), 1u) << logs.Text();
}

TEST(Visitors, PasswordsAreCheckedAgainstTheDigests) {
  LogCapture logs;
  auto s = StartServer(logs);
  ASSERT_TRUE(s);
  auto t = Ask("web", "myapp");
  // bob:p:q is accepted and bob:p refused, so the name is split from the password only at the
  // first colon.
  t.auth = {AuthDigest("ada:lovelace"), AuthDigest("bob:p:q")};
  auto a = MustConnect(*s, HelloFor({t}));
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->info().is_protected);
  a->Serve(Echo);
  // Base64-encodes cred with '=' padding, three bytes into four characters, and wraps it in an
  // Authorization field line.
  auto basic = [](std::string cred) {
    static const char* const k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < cred.size(); i += 3) {
      // Bytes are widened through uint8_t, so a high byte does not sign-extend into the 24-bit
      // group.
      uint32_t n = uint8_t(cred[i]) << 16;
      if (i + 1 < cred.size()) n |= uint8_t(cred[i + 1]) << 8;
      if (i + 2 < cred.size()) n |= uint8_t(cred[i + 2]);
      out += k[n >> 18 & 63];
      out += k[n >> 12 & 63];
      // A missing second or third input byte becomes padding.
      out += i + 1 < cred.size() ? k[n >> 6 & 63] : '=';
      out += i + 2 < cred.size() ? k[n & 63] : '=';
    }
    return "Authorization: Basic " + out + "\r\n";
  };
  // Refused cases: no field, a wrong or shortened password, the user name in another case, and a
  // password cut before its colon. The Bearer scheme and text that is not base64 are refused too.
  const std::pair<std::string, int> cases[] = {
      {"", 401},
      {basic("ada:wrong"), 401},
      {basic("ada:lovelac"), 401},
      {basic("ADA:lovelace"), 401},
      {basic("bob:p"), 401},
      {"Authorization: Bearer ada:lovelace\r\n", 401},
      {"Authorization: Basic !!!!\r\n", 401},
      {basic("ada:lovelace"), 200},
      {basic("bob:p:q"), 200},  // the password holds a colon
  };
  const std::string host = "myapp.localhost:" + PortOf(*s);
  for (const auto& [field, want] : cases) {
    // Each case uses a new connection, so each accepted case opens one stream.
    Visitor v(s->Address());
    auto got = v.Get(host, "/", field);
    EXPECT_EQ(got.status, want) << field;
    if (want == 401) {
      EXPECT_TRUE(got.Field("WWW-Authenticate").starts_with("Basic realm=")) << got.head;
    } else {
      // The tunnel's password stays with the server.
      EXPECT_EQ(got.body.find("Authorization"), std::string::npos) << got.body;
    }
  }
  // Refused visitors never reach the agent.
  EXPECT_EQ(a->Streams().size(), 2u);
}

TEST(Visitors, AddressRulesRefuseOthersBeforeAnyStream) {
  LogCapture logs;
  Options o;
  o.networks = {NamedNetwork{"Loopback", {"127.0.0.0/8"}}};
  auto s = StartServer(logs, o);
  ASSERT_TRUE(s);
  auto only10 = Ask("ten", "ten");
  only10.allow = {"10.0.0.0/8"};
  auto unknown = Ask("unknown", "unknown");
  // "Office VPN" is not configured here, so this tunnel admits nobody.
  unknown.allow = {"Office VPN"};
  auto loop = Ask("loop", "loop");
  // "loopback" matches "Loopback" without regard to case, which lets this visitor in.
  loop.allow = {"10.0.0.0/8", "loopback"};
  auto a = MustConnect(*s, HelloFor({only10, unknown, loop}));
  ASSERT_TRUE(a);
  a->Serve(Echo);
  for (std::string sub : {"ten", "unknown"}) {
    Visitor v(s->Address());
    auto got = v.Get(sub + ".localhost:" + PortOf(*s));
    EXPECT_EQ(got.status, 403) << sub;
    // The refusal names the visitor's address.
    EXPECT_NE(got.body.find("127.0.0.1 may not reach this tunnel"), std::string::npos) << got.body;
  }
  EXPECT_TRUE(a->Streams().empty());
  Visitor v(s->Address());
  EXPECT_EQ(v.Get("loop.localhost:" + PortOf(*s)).status, 200);
  // Only the loop tunnel, the third in the Hello, opened a stream.
  EXPECT_EQ(a->Streams(), std::vector<std::string>{a->info(2).id});
  // Both refusals log with their reason; the final argument waits for two lines.
  EXPECT_EQ(logs.WaitLines({"msg=request", "status=403", "err=\"address not allowed\""}, 2).size(), 2u) << logs.Text();
}

TEST(Visitors, AGoneAgentsTunnelIsClosed) {
  LogCapture logs;
  auto s = StartServer(logs);
  ASSERT_TRUE(s);
  auto a = MustConnect(*s, HelloFor({Ask("web", "myapp"), Ask("api", "api")}));
  ASSERT_TRUE(a);
  a->Serve(Echo);
  EXPECT_EQ(s->OpenTunnels(), 2u);
  Visitor kept(s->Address());
  // The kept visitor's connection stays open across the agent's disconnect.
  EXPECT_EQ(kept.Get("myapp.localhost").status, 200);
  a->Close();
  ASSERT_TRUE(s->WaitSessionEnded(1, kPatience));
  // Closing the agent removes both of its tunnels and records why the session ended.
  EXPECT_EQ(s->OpenTunnels(), 0u);
  EXPECT_EQ(s->Sessions().at(0).end, "the agent disconnected");
  // A new connection finds no tunnel; the kept-alive one cannot reach the old agent either.
  Visitor v(s->Address());
  EXPECT_EQ(v.Get("myapp.localhost").status, 404);
  // Even the connection that reached the agent earlier now gets 404.
  EXPECT_EQ(kept.Get("myapp.localhost").status, 404);
}

TEST(Visitors, LoggingFollowsTheTunnelsSetting) {
  LogCapture logs;
  auto s = StartServer(logs);
  ASSERT_TRUE(s);
  auto quiet = Ask("quiet", "quiet");
  quiet.no_log = true;
  auto full = Ask("full", "full");
  full.log_bodies = true;
  auto a = MustConnect(*s, HelloFor({quiet, full, Ask("plain", "plain")}));
  ASSERT_TRUE(a);
  a->Serve(Echo);
  for (std::string sub : {"quiet", "full", "plain"}) {
    Visitor v(s->Address());
    // Content-Length 9 matches "secret=42", so each tunnel gets one complete request.
    v.Send("POST /p HTTP/1.1\r\nHost: " + sub + ".localhost\r\nContent-Length: 9\r\n\r\nsecret=42");
    EXPECT_EQ(v.ReadAnswer().status, 200);
  }
  // Only the full tunnel logs both bodies, and its response body starts with Echo's method line.
  auto full_lines = logs.WaitLines({"msg=request", "tunnel=full", "request_body=\"secret=42\"", "response_body=\"method=POST"});
  EXPECT_EQ(full_lines.size(), 1u) << logs.Text();
  auto plain_lines = logs.WaitLines({"msg=request", "tunnel=plain"});
  ASSERT_EQ(plain_lines.size(), 1u) << logs.Text();
  // The plain tunnel logs the request but not its body.
  EXPECT_EQ(plain_lines[0].find("secret=42"), std::string::npos);
  // The quiet tunnel logs no request line; this is checked after the waits above have seen the
  // other tunnels' lines.
  EXPECT_TRUE(logs.Lines({"msg=request", "tunnel=quiet"}).empty()) << logs.Text();
}

TEST(Downloads, FilesAreServedAndNamesStayInTheFolder) {
  TempFolder root("devserver-downloads");
  std::filesystem::create_directories(root / "agent" / "sub");
  std::ofstream(root / "agent" / "latest.json") << R"({"version":"0.2.0"})";
  std::string exe(100 * 1024, '\0');
  // Byte i is i*7 cut to a char, so the file holds zero and high bytes and must come back byte for
  // byte.
  for (size_t i = 0; i < exe.size(); ++i) exe[i] = static_cast<char>(i * 7);
  std::ofstream(root / "agent" / "ironwharf-0.2.0.exe", std::ios::binary) << exe;
  std::ofstream(root / "agent" / ".hidden") << "hidden";
  // A file outside the downloads folder that no download path may reach.
  std::ofstream(root / "secret.txt") << "outside";

  LogCapture logs;
  Options o;
  o.downloads = (root / "agent").string();
  auto s = StartServer(logs, o);
  ASSERT_TRUE(s);
  Visitor v(s->Address());
  auto latest = v.Get(s->Address(), "/agent/latest.json");
  EXPECT_EQ(latest.status, 200);
  EXPECT_EQ(latest.body, R"({"version":"0.2.0"})");
  EXPECT_EQ(latest.Field("Content-Type"), "application/json");
  auto file = v.Get(s->Address(), "/agent/ironwharf-0.2.0.exe");
  EXPECT_EQ(file.status, 200);
  EXPECT_TRUE(file.body == exe);
  EXPECT_EQ(file.Field("Content-Type"), "application/octet-stream");
  v.Send("HEAD /agent/latest.json HTTP/1.1\r\nHost: " + s->Address() + "\r\n\r\n");
  std::string head = v.ReadUntil("\r\n\r\n");
  // 19 is the length of the latest.json contents, and the HEAD answer must report it too.
  EXPECT_NE(head.find("Content-Length: 19"), std::string::npos) << head;

  // Encoded slashes, dots and backslashes, hidden names and subfolder paths are refused with 400.
  // A folder or a missing file gets 404, and an empty name gets 400.
  const std::pair<std::string, int> refused[] = {
      {"/agent/..%2Fsecret.txt", 400},
      {"/agent/%2E%2E%2Fsecret.txt", 400},
      {"/agent/sub%2F..%2F..%2Fsecret.txt", 400},
      {"/agent/..%5Csecret.txt", 400},
      {"/agent/.hidden", 400},
      {"/agent/sub/latest.json", 400},
      {"/agent/sub", 404},  // a folder is no file
      {"/agent/missing.exe", 404},
      {"/agent/", 400},
  };
  for (const auto& [path, want] : refused) {
    Visitor c(s->Address());
    auto got = c.Get(s->Address(), path);
    EXPECT_EQ(got.status, want) << path;
    // No answer may contain the outside file's text.
    EXPECT_EQ(got.body.find("outside"), std::string::npos) << path;
  }
  // The same path on a tunnel's host belongs to the tunnel, not to the downloads.
  auto a = MustConnect(*s, HelloFor({Ask("web", "myapp")}));
  ASSERT_TRUE(a);
  a->Serve(Echo);
  // Reuses the first connection with the tunnel's Host, which Handle checks before the downloads
  // path.
  auto tunneled = v.Get("myapp.localhost", "/agent/latest.json");
  EXPECT_NE(tunneled.body.find("target=/agent/latest.json\n"), std::string::npos) << tunneled.body;
}

TEST(Visitors, HttpsAllTheWay) {
  TempFolder dir("devserver-tls");
  // The certificate names the address, localhost and the tunnel host, so both the agent and the
  // visitor can verify it.
  auto cert = net::WriteSelfSignedCert(dir.string(), {"127.0.0.1", "localhost", "myapp.localhost"});
  ASSERT_TRUE(cert) << cert.error().Text();
  LogCapture logs;
  Options o;
  o.tls_cert = cert->cert_file;
  o.tls_key = cert->key_file;
  auto s = StartServer(logs, o);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->BaseURL(), "https://" + s->Address());
  // The agent trusts the self-signed certificate through its file.
  auto a = TestAgent::Connect(*s, "secret", HelloFor({Ask("web", "myapp")}), cert->cert_file);
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ((*a)->info().url, "https://myapp.localhost:" + PortOf(*s));
  (*a)->Serve(Echo);
  auto raw = net::DialTCP(s->Address(), base::Stop(), 5s);
  ASSERT_TRUE(raw);
  net::TLSClientOptions tls_opts;
  tls_opts.server_name = "myapp.localhost";
  tls_opts.ca_file = cert->cert_file;
  // The visitor speaks TLS itself, naming the tunnel host and trusting the same certificate.
  auto tls = net::ClientTLS(std::move(*raw), tls_opts, base::Stop().WithTimeout(kPatience));
  ASSERT_TRUE(tls) << tls.error().Text();
  Visitor v(std::move(*tls));
  auto got = v.Get("myapp.localhost:" + PortOf(*s));
  EXPECT_EQ(got.status, 200);
  // Over TLS the agent sees https as the forwarded scheme.
  EXPECT_NE(got.body.find("\nX-Forwarded-Proto: https\n"), std::string::npos) << got.body;
}

}  // namespace
}  // namespace ironwharf::devserver
