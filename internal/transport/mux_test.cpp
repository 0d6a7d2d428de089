// Both sides of the multiplexer over the real WebSocket on loopback: many streams at once,
// large transfers checked by digest, half-close, keep-alive, and closing.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <random>
#include <thread>

#include "internal/transport/mux_session.h"
#include "internal/transport/test_peer.h"
#include "internal/transport/ws_conn.h"
#include "internal/transport/ws_dial.h"

namespace ironwharf::transport {
namespace {

using testing::LoopbackPair;
using namespace std::chrono_literals;

// Returns the raw 32-byte SHA-256 digest, not hex, which is why the tests split answers at offset
// 32; n receives the digest length from EVP_Digest.
std::string Sha256(std::string_view s) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), d, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(d), n);
}

// Deterministic for a given seed, so each stream gets different data and reruns repeat; each char
// keeps only the low byte of a 32-bit draw.
std::string RandomBytes(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  std::mt19937 rng(seed);
  for (auto& ch : s) ch = static_cast<char>(rng());
  return s;
}

// Reads until Read fails. A failure other than EndOfData is recorded as a test failure, but
// whatever arrived is still returned so the caller's size and digest checks also report it.
std::string ReadToEnd(net::Conn& c) {
  std::string out;
  std::byte buf[16384];
  for (;;) {
    auto n = c.Read(buf);
    if (!n) {
      EXPECT_TRUE(n.error().Is(base::Kind::EndOfData)) << n.error().Text();
      return out;
    }
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
}

// An agent-side session and a server-side session joined by a WebSocket on loopback.
struct Pair {
  base::Stop agent_stop, server_stop;
  std::unique_ptr<mux::Session> agent, server;

  // The accept thread builds the server side (raw accept, HTTP head, WebSocket upgrade) while this
  // thread dials, since each side blocks on the other. The jthread joins when the constructor
  // ends, so server is set by then unless an assertion returned early from the lambda.
  explicit Pair(MuxSettings agent_settings = MuxConfig(base::Logger()), MuxSettings server_settings = DefaultMuxSettings()) {
    auto lp = LoopbackPair::Listen();
    std::jthread accept([&] {
      auto raw = lp.Accept();
      std::string buffered;
      // buffered keeps any bytes read past the request head so the upgrade does not lose them.
      auto req = ReadRequestHead(*raw, buffered);
      ASSERT_TRUE(req) << req.error().Text();
      auto ws = ws::AcceptUpgrade(std::move(raw), *req, buffered);
      ASSERT_TRUE(ws) << ws.error().Text();
      // server_stop is passed down to the byte stream, and agent_stop likewise for the client
      // below, so cancelling one ends that side's connection.
      auto s = mux::Session::Server(NetConn(server_stop, std::move(*ws), NetConnOptions{2s}), server_settings);
      ASSERT_TRUE(s);
      server = std::move(*s);
    });
    auto ws = ws::Dial(base::Stop(), "ws://" + lp.address + "/_ironwharf/agent", {});
    EXPECT_TRUE(ws) << ws.error().Text();
    if (!ws) return;
    auto s = mux::Session::Client(NetConn(agent_stop, std::move(*ws), NetConnOptions{2s}), agent_settings);
    EXPECT_TRUE(s);
    if (s) agent = std::move(*s);
  }
};

TEST(Mux, ManyStreamsBothWaysWithHalfClose) {
  Pair p;
  ASSERT_TRUE(p.agent && p.server);
  constexpr int kStreams = 48;
  // The agent echoes every stream the server opens, after the server's FIN: a digest of what
  // it read followed by the bytes reversed.
  std::jthread agent([&] {
    std::vector<std::jthread> workers;
    for (int i = 0; i < kStreams; ++i) {
      auto st = p.agent->Accept();
      ASSERT_TRUE(st) << st.error().Text();
      workers.emplace_back([c = std::shared_ptr<mux::Stream>(std::move(*st))] {
        std::string got = ReadToEnd(*c);
        std::string answer = Sha256(got) + std::string(got.rbegin(), got.rend());
        ASSERT_TRUE(c->Write(answer));
        EXPECT_FALSE(c->Close());
      });
    }
  });
  std::vector<std::jthread> visitors;
  for (int i = 0; i < kStreams; ++i) {
    visitors.emplace_back([&, i] {
      auto st = p.server->Open();
      ASSERT_TRUE(st) << st.error().Text();
      // Server-opened streams get even IDs.
      EXPECT_EQ((*st)->ID() % 2, 0u);
      // Sizes from empty to several windows.
      size_t size = (i * 97'531) % (900 * 1024);
      std::string data = RandomBytes(size, i);
      for (size_t off = 0; off < data.size(); off += 70'000) {
        ASSERT_TRUE((*st)->Write(std::string_view(data).substr(off, 70'000)));
      }
      ASSERT_FALSE((*st)->CloseWrite());
      std::string back = ReadToEnd(**st);
      // 32 is the raw digest length that precedes the reversed bytes.
      ASSERT_EQ(back.size(), 32 + data.size());
      EXPECT_EQ(back.substr(0, 32), Sha256(data));
      EXPECT_TRUE(back.substr(32) == std::string(data.rbegin(), data.rend()));
    });
  }
  // Clearing joins every visitor; the agent thread then joins its own workers when its vector goes
  // out of scope.
  visitors.clear();
  agent.join();
  // Fully closed streams leave the tables on both sides.
  for (int i = 0; i < 2000 && (p.agent->NumStreams() || p.server->NumStreams()); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(p.agent->NumStreams(), 0u);
  EXPECT_EQ(p.server->NumStreams(), 0u);
}

TEST(Mux, LargeTransfersInBothDirectionsAtOnce) {
  Pair p;
  ASSERT_TRUE(p.agent && p.server);
  // 24 MiB each way. Writes are flow-controlled, so the readers run alongside the writers;
  // otherwise a writer could wait for window space that is never given back.
  const std::string up = RandomBytes(24 << 20, 11), down = RandomBytes(24 << 20, 12);
  auto control = p.agent->Open();
  ASSERT_TRUE(control);
  auto peer = p.server->Accept();
  ASSERT_TRUE(peer);
  std::string got_up, got_down;
  std::jthread a([&] {
    ASSERT_TRUE((*control)->Write(up));
    ASSERT_FALSE((*control)->CloseWrite());
  });
  std::jthread b([&] {
    ASSERT_TRUE((*peer)->Write(down));
    ASSERT_FALSE((*peer)->CloseWrite());
  });
  std::jthread c([&] { got_up = ReadToEnd(**peer); });
  got_down = ReadToEnd(**control);
  c.join();
  EXPECT_EQ(Sha256(got_up), Sha256(up));
  EXPECT_EQ(Sha256(got_down), Sha256(down));
}

TEST(Mux, KeepAliveHoldsAnIdleSessionOpen) {
  MuxSettings fast = MuxConfig(base::Logger());
  // With a 5 ms interval, many keep-alives pass within the 150 ms wait. WaitFor returning false
  // means the session was still running.
  fast.keepalive_interval = 5ms;
  fast.connection_write_timeout = 5s;
  Pair p(fast, fast);
  ASSERT_TRUE(p.agent && p.server);
  EXPECT_FALSE(p.agent->Done().WaitFor(150ms));
  EXPECT_FALSE(p.server->IsClosed());
}

TEST(Mux, ClosingTheAgentEndsTheServerSessionAndItsStreams) {
  Pair p;
  ASSERT_TRUE(p.agent && p.server);
  auto st = p.agent->Open();
  ASSERT_TRUE(st);
  auto peer = p.server->Accept();
  ASSERT_TRUE(peer);
  ASSERT_TRUE((*st)->Write("bye"));
  char buf[3];
  // Reading the three bytes proves the stream is established on both sides before the agent
  // closes.
  ASSERT_FALSE(net::ReadFull(**peer, std::as_writable_bytes(std::span(buf))));
  EXPECT_FALSE(p.agent->Close());
  EXPECT_TRUE(p.server->Done().WaitFor(20s));
  // The WebSocket was closed with status 1000, which reads as the end of data.
  EXPECT_TRUE(p.server->Err().Is(base::Kind::EndOfData)) << p.server->Err().Text();
  std::byte b[4];
  // After the session ends, a read on the accepted stream reports the end of data rather than some
  // other failure.
  auto r = (*peer)->Read(b);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::Kind::EndOfData));
}

TEST(Mux, TheStopSignalOfTheByteStreamEndsTheSession) {
  Pair p;
  ASSERT_TRUE(p.agent && p.server);
  auto st = p.agent->Open();
  ASSERT_TRUE(st);
  // Cancelling the stop signal ends the agent's byte stream, which ends both sessions. A stream
  // opened before that then fails its writes with "stream closed", not with "session shutdown".
  p.agent_stop.Cancel();
  EXPECT_TRUE(p.agent->Done().WaitFor(20s));
  EXPECT_TRUE(p.server->Done().WaitFor(20s));
  auto w = (*st)->Write("x");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Text(), "stream closed");
}

}  // namespace
}  // namespace ironwharf::transport
