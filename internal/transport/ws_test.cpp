// The WebSocket client and server against hand-written peers on loopback: the upgrade request
// and the checks on its answer, redirects, TLS, and the byte stream's framing, control frames,
// closing and stop signal.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <filesystem>
#include <random>
#include <thread>

#include "internal/base/header.h"
#include "internal/net/selfsigned.h"
#include "internal/net/tls.h"
#include "internal/transport/test_peer.h"
#include "internal/transport/ws_conn.h"
#include "internal/transport/ws_dial.h"
#include "internal/transport/ws_frame.h"

namespace ironwharf::transport {
namespace {

using testing::AsBytes;
using testing::LoopbackPair;
using testing::RawFrame;
using testing::RawPeer;
using namespace std::chrono_literals;

// A field's value in a raw head; names compare without regard to case, as in HTTP.
std::string HeaderValue(const std::string& head, const std::string& name) {
  // The "\r\n" prefix skips the request or status line and stops a name from matching the tail of
  // another name. ToLower keeps ASCII lengths, so the offset found in the lowered copy indexes the
  // original head. The +4 steps over "\r\n" and ": ", which puts pos at the value.
  size_t pos = base::ToLower(head).find("\r\n" + base::ToLower(name) + ": ");
  // An absent field reads as empty; tests that expect a field to be missing compare against "".
  if (pos == std::string::npos) return "";
  pos += name.size() + 4;
  return head.substr(pos, head.find("\r\n", pos) - pos);
}

// Answers the upgrade request that arrives on p with 101; `extra` are more header lines,
// `after` bytes sent right behind the head in the same write.
std::string Answer101(RawPeer& p, const std::string& extra = "", const std::string& after = "",
                      const std::string& connection = "Upgrade", const std::string& upgrade = "websocket") {
  // The accept value is built from whatever key the client sent. The answer therefore passes the
  // client's checks unless `connection`, `upgrade` or `extra` are changed.
  std::string head = p.ReadHead();
  std::string key = HeaderValue(head, "Sec-WebSocket-Key");
  // `after` goes out in the same write as the head, so the client reads frame bytes together with
  // the head and must keep them.
  p.Write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: " + upgrade + "\r\nConnection: " + connection +
          "\r\nSec-WebSocket-Accept: " + ws::AcceptValue(key) + "\r\n" + extra + "\r\n" + after);
  return head;
}

ws::DialOptions AgentOptions() {
  ws::DialOptions o;
  o.header.Set("Authorization", "Bearer tok-123");
  o.header.Set("User-Agent", "ironwharf-agent/0.1.0");
  return o;
}

std::string ReadString(net::Conn& c, size_t n) {
  std::string out(n, '\0');
  base::Error e = net::ReadFull(c, std::as_writable_bytes(std::span(out)));
  EXPECT_FALSE(e) << e.Text();
  return out;
}

// A client byte stream connected to a raw server peer.
struct ClientSide {
  std::unique_ptr<net::Conn> conn;
  std::unique_ptr<RawPeer> peer;
  base::Stop stop;
};

// The listener exists before the dial starts, so the connect cannot race it. The server thread
// only accepts and answers.
ClientSide Connect(NetConnOptions opts = {}, const std::string& after = "") {
  auto lp = LoopbackPair::Listen();
  std::unique_ptr<RawPeer> peer;
  std::jthread server([&] {
    peer = std::make_unique<RawPeer>(lp.Accept());
    Answer101(*peer, "", after);
  });
  // The dial gets its own Stop, while the byte stream is tied to cs.stop so a test can cancel it
  // later. The join finishes the server thread before `peer` is moved out.
  auto ws = ws::Dial(base::Stop(), "ws://" + lp.address + "/_ironwharf/agent", AgentOptions());
  server.join();
  EXPECT_TRUE(ws) << ws.error().Text();
  ClientSide cs;
  // After a failed dial, conn stays null; callers assert on it before use.
  if (ws) cs.conn = NetConn(cs.stop, std::move(*ws), opts);
  cs.peer = std::move(peer);
  return cs;
}

TEST(WsDial, SendsTheUpgradeRequestAndKeepsBytesThatFollowTheAnswer) {
  auto lp = LoopbackPair::Listen();
  std::string head;
  std::jthread server([&] {
    RawPeer p(lp.Accept());
    // A binary frame rides in the same packet as the 101 head.
    head = Answer101(p, "", RawPeer::Frame(0x2, "early bytes"), "keep-alive, Upgrade", "WebSocket");
    p.ReadFrame();  // wait for the client's close
  });
  auto ws = ws::Dial(base::Stop(), "ws://" + lp.address + "/_ironwharf/agent?x=1", AgentOptions());
  ASSERT_TRUE(ws) << ws.error().Text();
  EXPECT_EQ(ws->response.status, 101);
  auto conn = NetConn(base::Stop(), std::move(*ws), NetConnOptions{200ms});
  // These 11 bytes come from the frame written behind the 101 head, which shows they were kept
  // rather than dropped with the head.
  EXPECT_EQ(ReadString(*conn, 11), "early bytes");
  conn->Close();
  server.join();

  EXPECT_TRUE(head.starts_with("GET /_ironwharf/agent?x=1 HTTP/1.1\r\n")) << head;
  EXPECT_EQ(HeaderValue(head, "Host"), lp.address);
  EXPECT_EQ(HeaderValue(head, "Authorization"), "Bearer tok-123");
  EXPECT_EQ(HeaderValue(head, "User-Agent"), "ironwharf-agent/0.1.0");
  EXPECT_EQ(HeaderValue(head, "Connection"), "Upgrade");
  EXPECT_EQ(HeaderValue(head, "Upgrade"), "websocket");
  EXPECT_EQ(HeaderValue(head, "Sec-WebSocket-Version"), "13");
  std::string key = HeaderValue(head, "Sec-WebSocket-Key");
  // 16 random bytes encode to 24 base64 characters. EVP_DecodeBlock reports 18 because it counts
  // the two padding characters as zero bytes.
  ASSERT_EQ(key.size(), 24u);
  unsigned char raw[24];
  EXPECT_EQ(EVP_DecodeBlock(raw, reinterpret_cast<const unsigned char*>(key.data()), 24), 18);  // 16 + padding
  EXPECT_EQ(head.find("Sec-WebSocket-Protocol"), std::string::npos);
  EXPECT_EQ(head.find("Sec-WebSocket-Extensions"), std::string::npos);
  // The request offers no subprotocol, extension or compression, which matches what
  // CheckUpgradeResponse accepts back.
  EXPECT_EQ(head.find("Accept-Encoding"), std::string::npos);
}

TEST(WsDial, EachAttemptUsesAFreshKey) {
  auto lp = LoopbackPair::Listen();
  std::vector<std::string> keys;
  std::jthread server([&] {
    for (int i = 0; i < 2; ++i) {
      RawPeer p(lp.Accept());
      std::string head = p.ReadHead();
      keys.push_back(HeaderValue(head, "Sec-WebSocket-Key"));
      // A 503 fails both dials at once; only the keys they sent matter here.
      p.Write("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n");
    }
  });
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(ws::Dial(base::Stop(), "ws://" + lp.address + "/", AgentOptions()));
  server.join();
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_NE(keys[0], keys[1]);
}

TEST(WsDial, RefusedAnswersFailWithTheirTextAndHandTheAnswerBack) {
  struct Case {
    std::string response;
    std::string want;
    int status;
  };
  const std::string valid_tail = "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Accept: ";
  // Every case carries X-Test, so the test can confirm that the attached ResponseHead is the
  // server's actual answer.
  const std::vector<Case> cases = {
      {"HTTP/1.1 200 OK\r\nX-Test: yes\r\nContent-Length: 2\r\n\r\nok",
       "failed to WebSocket dial: expected handshake response status code 101 but got 200", 200},
      {"HTTP/1.1 401 Unauthorized\r\nX-Test: yes\r\nContent-Length: 0\r\n\r\n",
       "failed to WebSocket dial: expected handshake response status code 101 but got 401", 401},
      {"HTTP/1.1 404 Not Found\r\nX-Test: yes\r\n\r\n",
       "failed to WebSocket dial: expected handshake response status code 101 but got 404", 404},
      {"HTTP/1.1 101 Switching Protocols\r\nX-Test: yes\r\nUpgrade: websocket\r\nConnection: close\r\n\r\n",
       "failed to WebSocket dial: WebSocket protocol violation: Connection header \"close\" does not contain Upgrade", 101},
      {"HTTP/1.1 101 Switching Protocols\r\nX-Test: yes\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Accept: AAAA\r\n\r\n",
       "failed to WebSocket dial: WebSocket protocol violation: invalid Sec-WebSocket-Accept \"AAAA\", key \"", 101},
  };
  for (const auto& c : cases) {
    auto lp = LoopbackPair::Listen();
    std::jthread server([&] {
      RawPeer p(lp.Accept());
      p.ReadHead();
      p.Write(c.response);
    });
    auto ws = ws::Dial(base::Stop(), "ws://" + lp.address + "/_ironwharf/agent", AgentOptions());
    server.join();
    ASSERT_FALSE(ws) << c.want;
    // The check uses starts_with because the invalid-accept message ends with the random key the
    // client sent.
    EXPECT_TRUE(ws.error().Text().starts_with(c.want)) << ws.error().Text();
    const auto* resp = ws.error().Detail<ResponseHead>();
    ASSERT_NE(resp, nullptr) << c.want;
    // Answers with status 101 that fail later checks are attached too, so callers see every answer
    // the server gave.
    EXPECT_EQ(resp->status, c.status);
    EXPECT_EQ(resp->header.Get("X-Test"), "yes");
  }
}

TEST(WsDial, AnExtensionInTheAnswerIsRefused) {
  auto lp = LoopbackPair::Listen();
  std::jthread server([&] {
    RawPeer p(lp.Accept());
    // A bare permessage-deflate shows as params:[] in the record dump.
    Answer101(p, "Sec-WebSocket-Extensions: permessage-deflate\r\n");
  });
  auto ws = ws::Dial(base::Stop(), "ws://" + lp.address + "/", AgentOptions());
  server.join();
  ASSERT_FALSE(ws);
  EXPECT_EQ(ws.error().Text(),
            "failed to WebSocket dial: WebSocket protcol violation: unsupported extensions from server: "
            "[{name:permessage-deflate params:[]}]");
}

TEST(WsDial, SchemeAndConnectionFailures) {
  // An unsupported scheme fails before any connection is made, with the scheme quoted.
  auto bad = ws::Dial(base::Stop(), "ftp://127.0.0.1:1/x", AgentOptions());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "failed to WebSocket dial: unexpected url scheme: \"ftp\"");

  // A port that nobody listens on.
  auto lp = LoopbackPair::Listen();
  std::string addr = lp.address;
  // Closing the listener leaves the port without a listener, so the dial is refused; addr keeps
  // the address.
  lp.listener->Close();
  auto refused = ws::Dial(base::Stop(), "ws://" + addr + "/_ironwharf/agent", AgentOptions());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Text().starts_with("failed to WebSocket dial: failed to send handshake request: Get \"http://" +
                                                 addr + "/_ironwharf/agent\": dial tcp"))
      << refused.error().Text();
  // No answer arrived, so no ResponseHead detail is attached.
  EXPECT_EQ(refused.error().Detail<ResponseHead>(), nullptr);
}

TEST(WsDial, TheStopSignalBoundsTheDial) {
  auto lp = LoopbackPair::Listen();
  std::unique_ptr<net::Conn> held;
  // The accepted connection is kept open in `held`, so the client waits for an answer until the
  // 100ms stop fires.
  std::jthread server([&] { held = lp.Accept(); });  // accepts, never answers
  base::Stop root;
  auto ws = ws::Dial(root.WithTimeout(100ms), "ws://" + lp.address + "/", AgentOptions());
  ASSERT_FALSE(ws);
  // The stop's timeout comes through the dial's wrapping as Kind::Timeout.
  EXPECT_TRUE(ws.error().Is(base::Kind::Timeout)) << ws.error().Text();
  EXPECT_TRUE(ws.error().Text().starts_with("failed to WebSocket dial: failed to send handshake request: "))
      << ws.error().Text();
}

TEST(WsDial, FollowsRedirectsAndKeepsCredentialsOnTheSameHostOnly) {
  auto first = LoopbackPair::Listen();
  auto second = LoopbackPair::Listen();
  auto third = LoopbackPair::Listen();
  // The third server is reached through the name localhost on its own port, a different host name
  // from the addresses used for the first two.
  std::string port3 = third.address.substr(third.address.rfind(':') + 1);
  std::string head2, head3;
  std::jthread server([&] {
    {
      RawPeer p(first.Accept());
      p.ReadHead();
      p.Write("HTTP/1.1 302 Found\r\nLocation: ws://" + second.address + "/next?a=b\r\nContent-Length: 0\r\n\r\n");
    }
    {
      RawPeer p(second.Accept());
      head2 = p.ReadHead();
      // A relative location and then another host name for the same machine.
      p.Write("HTTP/1.1 307 Temporary Redirect\r\nLocation: http://localhost:" + port3 + "/last\r\n\r\n");
    }
    RawPeer p(third.Accept());
    head3 = Answer101(p);
  });
  auto ws = ws::Dial(base::Stop(), "ws://" + first.address + "/_ironwharf/agent", AgentOptions());
  server.join();
  ASSERT_TRUE(ws) << ws.error().Text();
  EXPECT_TRUE(head2.starts_with("GET /next?a=b HTTP/1.1\r\n")) << head2;
  // Authorization survives the hop to second.address, which the test treats as the same host as
  // first.
  EXPECT_EQ(HeaderValue(head2, "Authorization"), "Bearer tok-123");
  EXPECT_TRUE(head3.starts_with("GET /last HTTP/1.1\r\n")) << head3;
  EXPECT_EQ(HeaderValue(head3, "Host"), "localhost:" + port3);
  // Once the host name changes to localhost, Authorization is dropped while User-Agent is still
  // sent.
  EXPECT_EQ(HeaderValue(head3, "Authorization"), "");
  EXPECT_EQ(HeaderValue(head3, "User-Agent"), "ironwharf-agent/0.1.0");
}

TEST(WsDial, StopsAfterTenRedirects) {
  auto lp = LoopbackPair::Listen();
  int requests = 0;
  std::jthread server([&] {
    for (;;) {
      // Accepting on the listener directly lets the loop return once Accept fails after the test
      // closes the listener.
      auto c = lp.listener->Accept();
      if (!c) return;
      RawPeer p(std::move(*c));
      p.ReadHead();
      ++requests;
      // Every answer redirects to the relative /again, so the dial can only end at its redirect
      // limit.
      p.Write("HTTP/1.1 301 Moved Permanently\r\nLocation: /again\r\nContent-Length: 0\r\n\r\n");
    }
  });
  auto ws = ws::Dial(base::Stop(), "ws://" + lp.address + "/start", AgentOptions());
  lp.listener->Close();
  server.join();
  ASSERT_FALSE(ws);
  EXPECT_EQ(ws.error().Text(), "failed to WebSocket dial: failed to send handshake request: Get \"http://" +
                                   lp.address + "/again\": stopped after 10 redirects");
  // 11 requests: the first one plus the 10 redirects allowed by kMaxRedirects. The eleventh
  // Location fails without another request.
  EXPECT_EQ(requests, 11);
}

class WsTls : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps concurrently running test processes from sharing
    // certificate files.
    dir_ = std::filesystem::temp_directory_path() / ("iw-ws-tls-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    auto files = net::WriteSelfSignedCert(dir_.string(), {"localhost", "127.0.0.1"});
    ASSERT_TRUE(files) << files.error().Text();
    files_ = *files;
    auto cfg = net::LoadTLSServerConfig(files_.cert_file, files_.key_file);
    ASSERT_TRUE(cfg) << cfg.error().Text();
    cfg_ = *cfg;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_;
  net::CertFiles files_;
  std::shared_ptr<net::TLSServerConfig> cfg_;
};

TEST_F(WsTls, WssVerifiesTheCertificateAndCarriesTheByteStream) {
  auto lp = LoopbackPair::Listen();
  std::jthread server([&] {
    // Two connections arrive: first the untrusted attempt, whose TLS handshake fails and is
    // skipped, then the trusted one.
    for (int i = 0; i < 2; ++i) {
      auto raw = lp.Accept();
      auto tls = net::ServerTLS(std::move(raw), cfg_, base::Stop().WithTimeout(10s));
      if (!tls) continue;  // the attempt without the trust anchor fails here
      std::string buffered;
      // ReadRequestHead may read past the head; those bytes reach AcceptUpgrade through buffered.
      auto req = ReadRequestHead(**tls, buffered);
      ASSERT_TRUE(req);
      auto ws = ws::AcceptUpgrade(std::move(*tls), *req, buffered);
      ASSERT_TRUE(ws);
      auto conn = NetConn(base::Stop(), std::move(*ws), NetConnOptions{1s});
      std::string got = ReadString(*conn, 5);
      // The added "!" shows the bytes went through the server and back.
      ASSERT_TRUE(conn->Write(got + "!"));
      conn->Close();
    }
  });
  std::string port = lp.address.substr(lp.address.rfind(':') + 1);
  // Without ca_file the self-signed certificate is not trusted, so the failure comes before any
  // upgrade request is sent.
  auto untrusted = ws::Dial(base::Stop(), "wss://localhost:" + port + "/x", AgentOptions());
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(untrusted.error().Text().starts_with("failed to WebSocket dial: failed to send handshake request: "))
      << untrusted.error().Text();

  ws::DialOptions opts = AgentOptions();
  // The certificate file itself serves as the trust anchor, so verifying localhost succeeds.
  opts.ca_file = files_.cert_file;
  auto ws = ws::Dial(base::Stop(), "wss://localhost:" + port + "/x", opts);
  ASSERT_TRUE(ws) << ws.error().Text();
  auto conn = NetConn(base::Stop(), std::move(*ws), NetConnOptions{1s});
  ASSERT_TRUE(conn->Write("hello"));
  EXPECT_EQ(ReadString(*conn, 6), "hello!");
  conn->Close();
}

TEST(WsConn, EachWriteIsOneMaskedBinaryMessage) {
  auto cs = Connect();
  ASSERT_TRUE(cs.conn);
  std::string a(12, 'a'), b(100, 'b');
  ASSERT_TRUE(cs.conn->Write(a));
  ASSERT_TRUE(cs.conn->Write(b));
  RawFrame f1 = cs.peer->ReadFrame(), f2 = cs.peer->ReadFrame();
  for (const RawFrame* f : {&f1, &f2}) {
    EXPECT_TRUE(f->fin);
    EXPECT_EQ(f->opcode, 0x2);
    EXPECT_EQ(f->rsv, 0);
    EXPECT_TRUE(f->masked);
  }
  EXPECT_EQ(f1.payload, a);
  EXPECT_EQ(f2.payload, b);
  // Each frame gets its own mask key; two equal keys fail this check.
  EXPECT_NE(std::memcmp(f1.mask, f2.mask, 4), 0);
  // The byte stream reports a fixed address text in place of the socket's addresses.
  EXPECT_EQ(cs.conn->LocalAddr().text, "websocket/unknown-addr");
  EXPECT_EQ(cs.conn->RemoteAddr().text, "websocket/unknown-addr");
  EXPECT_EQ(cs.conn->RemoteAddr().network, "websocket");
}

TEST(WsConn, ReadsRunAcrossMessagesAndAOneMebibyteMessageIsReadWhole) {
  auto cs = Connect();
  ASSERT_TRUE(cs.conn);
  std::string big(1 << 20, '\0');
  std::mt19937 rng(1);
  for (auto& ch : big) ch = static_cast<char>(rng());
  cs.peer->Write(RawPeer::Frame(0x2, "abc") + RawPeer::Frame(0x2, "defg"));
  cs.peer->Write(RawPeer::Frame(0x2, big));
  std::byte buf[64];
  auto n = cs.conn->Read(buf);
  ASSERT_TRUE(n);
  // A read stops at the end of the current message, so the first read returns at most "abc".
  EXPECT_LE(*n, 3u);  // at most the rest of the current message
  std::string got(reinterpret_cast<const char*>(buf), *n);
  got += ReadString(*cs.conn, 7 - *n);
  EXPECT_EQ(got, "abcdefg");
  // A 1 MiB payload needs the 127 length form with eight length bytes.
  EXPECT_EQ(ReadString(*cs.conn, big.size()), big);
}

TEST(WsConn, FragmentsAreJoinedAndPingsAnsweredInBetween) {
  auto cs = Connect();
  ASSERT_TRUE(cs.conn);
  // A ping and an unsolicited pong arrive between the fragments. The ping is answered, the pong is
  // ignored, and the trailing empty message yields no data.
  cs.peer->Write(RawPeer::Frame(0x2, "hel", false) + RawPeer::Frame(0x9, "p1") + RawPeer::Frame(0x0, "lo ", false) +
                 RawPeer::Frame(0xA, "unsolicited") + RawPeer::Frame(0x0, "world", true) + RawPeer::Frame(0x2, ""));
  EXPECT_EQ(ReadString(*cs.conn, 11), "hello world");
  RawFrame pong = cs.peer->ReadFrame();
  EXPECT_EQ(pong.opcode, 0xA);
  EXPECT_TRUE(pong.masked);
  // The answer repeats the ping's payload and is masked because this is the client side.
  EXPECT_EQ(pong.payload, "p1");
  // An empty message gives no empty read: the next read gets the next bytes.
  cs.peer->Write(RawPeer::Frame(0x2, "z"));
  EXPECT_EQ(ReadString(*cs.conn, 1), "z");
}

TEST(WsConn, ThePeersCloseIsEchoedAndEndsReading) {
  struct Case {
    std::string frame;
    bool end_of_data;
    std::string echoed;  // payload expected back
  };
  // 1000 and 1001 end reading as EndOfData; 1011 and a close without a code end it with another
  // error. The echo repeats the code and reason, for example 0x03 0xE8 for 1000.
  const std::vector<Case> cases = {
      {RawPeer::Close(1000), true, std::string("\x03\xE8", 2)},
      {RawPeer::Close(1001, "bye"), true, std::string("\x03\xE9", 2) + "bye"},
      {RawPeer::Close(1011, "oops"), false, std::string("\x03\xF3", 2) + "oops"},
      {RawPeer::Frame(0x8, ""), false, ""},
  };
  for (const auto& c : cases) {
    auto cs = Connect();
    ASSERT_TRUE(cs.conn);
    cs.peer->Write(RawPeer::Frame(0x2, "last") + c.frame);
    EXPECT_EQ(ReadString(*cs.conn, 4), "last");
    std::byte buf[8];
    auto r = cs.conn->Read(buf);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Is(base::Kind::EndOfData), c.end_of_data) << r.error().Text();
    // A second read fails the same way, so the end state persists.
    auto again = cs.conn->Read(buf);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().Is(base::Kind::EndOfData), c.end_of_data);
    RawFrame echo = cs.peer->ReadFrame();
    EXPECT_EQ(echo.opcode, 0x8);
    EXPECT_EQ(echo.payload, c.echoed);
    // After echoing, the client drops the connection, and later writes fail.
    EXPECT_TRUE(cs.peer->WaitClosed());
    EXPECT_FALSE(cs.conn->Write("x"));
  }
}

TEST(WsConn, ATextMessageFailsTheReadAndClosesWith1003) {
  auto cs = Connect(NetConnOptions{5s});
  ASSERT_TRUE(cs.conn);
  cs.peer->Write(RawPeer::Frame(0x1, "{\"hello\":1}"));
  std::jthread answer([&] {
    RawFrame f = cs.peer->ReadFrame();
    EXPECT_EQ(f.opcode, 0x8);
    ASSERT_GE(f.payload.size(), 2u);
    // The first two payload bytes are the big-endian status code.
    EXPECT_EQ((uint8_t(f.payload[0]) << 8) | uint8_t(f.payload[1]), 1003);
    cs.peer->Write(RawPeer::Close(1003));
  });
  std::byte buf[16];
  auto r = cs.conn->Read(buf);
  ASSERT_FALSE(r);
  // The stream carries binary messages only, and the error names the type it got.
  EXPECT_EQ(r.error().Text(), "unexpected frame type read (expected MessageBinary): MessageText");
  answer.join();
  EXPECT_TRUE(cs.peer->WaitClosed());
}

TEST(WsConn, ProtocolViolationsCloseWith1002) {
  // Each case is one violation that must be answered with close 1002: a reserved bit, a reserved
  // opcode, a masked frame from the server, control frames that are fragmented or longer than 125
  // bytes, a continuation without a start, a new message inside a fragmented one, a one-byte close
  // payload and a code that may not be sent.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"reserved bit", RawPeer::Frame(0x2, "x", true, false, 0x4)},
      {"unknown opcode", RawPeer::Frame(0x3, "x")},
      {"masked server frame", RawPeer::Frame(0x2, "x", true, true)},
      {"fragmented ping", RawPeer::Frame(0x9, "x", false)},
      {"long ping", RawPeer::Frame(0x9, std::string(126, 'p'))},
      {"stray continuation", RawPeer::Frame(0x0, "x")},
      {"new message inside a fragmented one", RawPeer::Frame(0x2, "a", false) + RawPeer::Frame(0x2, "b")},
      {"one-byte close", RawPeer::Frame(0x8, "x")},
      {"invalid close code", RawPeer::Close(1005)},
  };
  for (const auto& [name, bytes] : cases) {
    auto cs = Connect(NetConnOptions{200ms});
    ASSERT_TRUE(cs.conn);
    cs.peer->Write(bytes);
    std::byte buf[16];
    base::Result<size_t> r;
    do {
      r = cs.conn->Read(buf);  // the first half of a fragmented message may come first
    } while (r);
    RawFrame f = cs.peer->ReadFrame();
    EXPECT_EQ(f.opcode, 0x8) << name;
    ASSERT_GE(f.payload.size(), 2u) << name;
    EXPECT_EQ((uint8_t(f.payload[0]) << 8) | uint8_t(f.payload[1]), 1002) << name;
    EXPECT_TRUE(cs.peer->WaitClosed()) << name;
  }
}

TEST(WsConn, CloseSendsNormalClosureAndWaitsForTheAnswerDiscardingData) {
  auto cs = Connect(NetConnOptions{10s});
  ASSERT_TRUE(cs.conn);
  std::jthread peer([&] {
    RawFrame f = cs.peer->ReadFrame();
    EXPECT_EQ(f.opcode, 0x8);
    EXPECT_EQ(f.payload, std::string("\x03\xE8", 2));  // 1000, empty reason
    // Data arriving after the client's close must be read and discarded while Close waits for the
    // peer's close. 70000 bytes need the 127 length form.
    cs.peer->Write(RawPeer::Frame(0x2, std::string(70000, 'd')) + RawPeer::Close(1000));
    EXPECT_TRUE(cs.peer->WaitClosed());
  });
  // Close reports no error once the peer's close frame has arrived.
  EXPECT_FALSE(cs.conn->Close());
  peer.join();
  EXPECT_FALSE(cs.conn->Close());  // again: harmless
  std::byte buf[4];
  EXPECT_FALSE(cs.conn->Read(buf));
  EXPECT_FALSE(cs.conn->Write("x"));
}

TEST(WsConn, CloseGivesUpWhenThePeerDoesNotAnswer) {
  auto cs = Connect(NetConnOptions{100ms});
  ASSERT_TRUE(cs.conn);
  // Close reports no error even though the peer never answers.
  EXPECT_FALSE(cs.conn->Close());
  RawFrame f = cs.peer->ReadFrame();
  EXPECT_EQ(f.opcode, 0x8);
  EXPECT_TRUE(cs.peer->WaitClosed());
}

TEST(WsConn, CloseLetsTheActiveReaderSeeTheAnswer) {
  auto cs = Connect(NetConnOptions{10s});
  ASSERT_TRUE(cs.conn);
  base::Error read_err;
  std::jthread reader([&] {
    std::byte buf[16];
    auto r = cs.conn->Read(buf);
    read_err = r ? base::Error() : r.error();
  });
  std::this_thread::sleep_for(20ms);  // let the reader block first (either order is correct)
  std::jthread peer([&] {
    RawFrame f = cs.peer->ReadFrame();
    EXPECT_EQ(f.opcode, 0x8);
    cs.peer->Write(RawPeer::Close(1000));
  });
  // The blocked reader and Close both wait on the peer's close. The reader ends with an error
  // while Close still reports none.
  EXPECT_FALSE(cs.conn->Close());
  reader.join();
  EXPECT_TRUE(read_err);
  EXPECT_TRUE(cs.peer->WaitClosed());
}

TEST(WsConn, TheStopSignalWakesBlockedReadsAndWrites) {
  auto cs = Connect();
  ASSERT_TRUE(cs.conn);
  base::Error read_err, write_err;
  std::jthread reader([&] {
    std::byte buf[16];
    auto r = cs.conn->Read(buf);
    read_err = r ? base::Error::New("read returned data") : r.error();
  });
  std::jthread writer([&] {
    std::string chunk(1 << 20, 'w');
    // 4096 writes of 1 MiB far exceed what socket buffers hold while the peer reads nothing, so
    // one write blocks.
    for (int i = 0; i < 4096; ++i) {  // the peer reads nothing: the socket fills up
      auto r = cs.conn->Write(chunk);
      if (!r) {
        write_err = r.error();
        return;
      }
    }
    write_err = base::Error::New("never blocked");
  });
  std::this_thread::sleep_for(50ms);
  // Cancelling the stream's stop must wake both blocked calls with an error.
  cs.stop.Cancel();
  reader.join();
  writer.join();
  EXPECT_TRUE(read_err);
  EXPECT_NE(read_err.Text(), "read returned data");
  EXPECT_TRUE(write_err);
  EXPECT_NE(write_err.Text(), "never blocked");
  // Close after the cancellation still reports no error.
  EXPECT_FALSE(cs.conn->Close());
}

TEST(WsServer, AcceptsAnUpgradeAndRequiresMaskedFrames) {
  auto lp = LoopbackPair::Listen();
  RawPeer client(lp.Dial());
  auto raw = lp.Accept();
  // The masked frame goes out in the same write as the request, so it can land in buffered and
  // must survive the upgrade.
  client.Write("GET /_ironwharf/agent HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
               "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n" +
               RawPeer::Frame(0x2, "masked", true, true));
  std::string buffered;
  auto req = ReadRequestHead(*raw, buffered);
  ASSERT_TRUE(req) << req.error().Text();
  EXPECT_EQ(req->target, "/_ironwharf/agent");
  auto ws = ws::AcceptUpgrade(std::move(raw), *req, buffered);
  ASSERT_TRUE(ws) << ws.error().Text();
  std::string head = client.ReadHead();
  EXPECT_TRUE(head.starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << head;
  // This is the known answer for this fixed key, which checks AcceptValue against a value not
  // computed by the code under test.
  EXPECT_EQ(HeaderValue(head, "Sec-WebSocket-Accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  auto conn = NetConn(base::Stop(), std::move(*ws), NetConnOptions{200ms});
  EXPECT_EQ(ReadString(*conn, 6), "masked");
  ASSERT_TRUE(conn->Write("to client"));
  RawFrame f = client.ReadFrame();
  // Frames from the server are unmasked; frames from the client must be masked.
  EXPECT_FALSE(f.masked);
  EXPECT_EQ(f.payload, "to client");

  // An unmasked frame from the client is a violation: the read fails and the server closes with
  // 1002 (0x03 0xEA).
  client.Write(RawPeer::Frame(0x2, "bare"));
  std::byte buf[8];
  EXPECT_FALSE(conn->Read(buf));
  f = client.ReadFrame();
  EXPECT_EQ(f.opcode, 0x8);
  EXPECT_EQ(f.payload.substr(0, 2), std::string("\x03\xEA", 2));
}

TEST(WsServer, RefusesRequestsThatAreNoUpgrade) {
  struct Case {
    std::string head;
    std::string want_status;
  };
  // The cases follow AcceptUpgrade's order: no upgrade fields gives 426, version 8 gives 400, a
  // key that does not decode to 16 bytes gives 400, and POST gives 405.
  const std::vector<Case> cases = {
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 426 "},
      {"GET / HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 8\r\n"
       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n", "HTTP/1.1 400 "},
      {"GET / HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
       "Sec-WebSocket-Key: short\r\n\r\n", "HTTP/1.1 400 "},
      {"POST / HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n", "HTTP/1.1 405 "},
  };
  for (const auto& c : cases) {
    auto lp = LoopbackPair::Listen();
    RawPeer client(lp.Dial());
    auto raw = lp.Accept();
    client.Write(c.head);
    std::string buffered;
    auto req = ReadRequestHead(*raw, buffered);
    ASSERT_TRUE(req);
    EXPECT_FALSE(ws::AcceptUpgrade(std::move(raw), *req, buffered));
    EXPECT_TRUE(client.ReadHead().starts_with(c.want_status)) << c.head;
  }
}

TEST(WsConn, ClientAndServerCarryLargeDataBothWays) {
  auto lp = LoopbackPair::Listen();
  // 3 MiB is sent in 65537-byte writes from the client and 100000-byte writes from the server, so
  // message boundaries fall in different places in each direction.
  std::string data(3 << 20, '\0');
  std::mt19937 rng(3);
  for (auto& ch : data) ch = static_cast<char>(rng());
  std::jthread server([&] {
    auto raw = lp.Accept();
    std::string buffered;
    auto req = ReadRequestHead(*raw, buffered);
    ASSERT_TRUE(req);
    auto ws = ws::AcceptUpgrade(std::move(raw), *req, buffered);
    ASSERT_TRUE(ws);
    auto conn = NetConn(base::Stop(), std::move(*ws), NetConnOptions{2s});
    std::string got = ReadString(*conn, data.size());
    EXPECT_TRUE(got == data);
    for (size_t off = 0; off < got.size(); off += 100000) {
      ASSERT_TRUE(conn->Write(std::string_view(got).substr(off, 100000)));
    }
    std::byte buf[4];
    auto end = conn->Read(buf);  // the client's close
    ASSERT_FALSE(end);
    EXPECT_TRUE(end.error().Is(base::Kind::EndOfData)) << end.error().Text();
  });
  auto ws = ws::Dial(base::Stop(), "ws://" + lp.address + "/", AgentOptions());
  ASSERT_TRUE(ws) << ws.error().Text();
  auto conn = NetConn(base::Stop(), std::move(*ws), NetConnOptions{2s});
  // Writes run on their own thread so the main thread can already wait for the echo.
  std::jthread writer([&] {
    for (size_t off = 0; off < data.size(); off += 65537) {
      ASSERT_TRUE(conn->Write(std::string_view(data).substr(off, 65537)));
    }
  });
  std::string back = ReadString(*conn, data.size());
  writer.join();
  EXPECT_TRUE(back == data);
  // This close is what the server's last Read sees as EndOfData.
  EXPECT_FALSE(conn->Close());
}

}  // namespace
}  // namespace ironwharf::transport
