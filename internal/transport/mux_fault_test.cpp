// The multiplexer against a hand-written peer that writes and reads raw frames byte by byte:
// the frames it sends, flow control, the accept backlog, keep-alive, go-away, the stream state
// machine and the protocol errors that end a session.
#include <gtest/gtest.h>

#include <thread>

#include "internal/transport/mux_session.h"
#include "internal/transport/test_peer.h"
#include "internal/transport/ws_conn.h"
#include "internal/transport/ws_dial.h"
#include "internal/transport/ws_handshake.h"

namespace ironwharf::transport {
namespace {

using testing::AsBytes;
using testing::LoopbackPair;
using testing::MuxBytes;
using testing::MuxHdr;
using testing::ParseMux;
using testing::RawPeer;
using namespace std::chrono_literals;

// Type and flag values as they appear on the wire. FIN|ACK being 6 in the frame codec test matches
// these. kWindowSize equals the default max_stream_window.
constexpr uint8_t kData = 0, kWindow = 1, kPing = 2, kGoAway = 3;
constexpr uint16_t SYN = 1, ACK = 2, FIN = 4, RST = 8;
constexpr uint32_t kWindowSize = 256 * 1024;

// With keep-alive off, no unsolicited ping can slip between the frames a test reads with Next().
MuxSettings Quiet() {
  MuxSettings s = DefaultMuxSettings();
  s.enable_keepalive = false;
  return s;
}

// The agent's side of a session over plain TCP, and the hand-driven peer.
struct RawMux {
  LoopbackPair lp;
  std::unique_ptr<mux::Session> session;
  std::unique_ptr<RawPeer> peer;

  // The TCP pair is dialed first and then accepted, so the session owns the dialing end and the
  // hand-driven peer owns the accepted end. With client false the session takes the server role.
  explicit RawMux(MuxSettings s = Quiet(), bool client = true) : lp(LoopbackPair::Listen()) {
    auto c = lp.Dial();
    peer = std::make_unique<RawPeer>(lp.Accept());
    auto made = client ? mux::Session::Client(std::move(c), std::move(s)) : mux::Session::Server(std::move(c), std::move(s));
    EXPECT_TRUE(made) << made.error().Text();
    if (made) session = std::move(*made);
  }

  void Send(uint8_t type, uint16_t flags, uint32_t id, uint32_t length, std::string_view payload = "") {
    peer->Write(MuxBytes(type, flags, id, length) + std::string(payload));
  }
  // Reads exactly one 12-byte header and blocks until it has arrived. Any payload must be consumed
  // with Payload so the next header lines up.
  MuxHdr Next() { return ParseMux(peer->Read(12)); }
  std::string Payload(size_t n) { return peer->Read(n); }
  // Waits for the session to end and returns why.
  std::string Ended() {
    // Waits up to 20 seconds for the session to end. The empty text of a session closed without
    // failure is returned the same way.
    EXPECT_TRUE(session->Done().WaitFor(20s)) << "session did not end";
    return session->Err().Text();
  }
};

// Reads exactly n bytes, waiting as long as needed. A failed read is reported as a test failure.
std::string ReadString(net::Conn& c, size_t n) {
  std::string out(n, '\0');
  base::Error e = net::ReadFull(c, std::as_writable_bytes(std::span(out)));
  EXPECT_FALSE(e) << e.Text();
  return out;
}

TEST(MuxWire, TheFirstFramesOfASessionOverWebSocket) {
  auto lp = LoopbackPair::Listen();
  std::unique_ptr<RawPeer> peer;
  std::jthread server([&] {
    peer = std::make_unique<RawPeer>(lp.Accept());
    std::string head = peer->ReadHead();
    // The key is found in a lower-cased copy, so any capitalisation of the header name works. The
    // 19 skips "sec-websocket-key: ", and the key is the 24 characters after it.
    size_t k = base::ToLower(head).find("sec-websocket-key: ") + 19;
    peer->Write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Accept: " + ws::AcceptValue(head.substr(k, 24)) + "\r\n\r\n");
  });
  auto ws = ws::Dial(base::Stop(), "ws://" + lp.address + "/_ironwharf/agent", {});
  server.join();
  ASSERT_TRUE(ws) << ws.error().Text();
  base::Stop stop;
  // The session runs over the WebSocket connection, so each mux write reaches the peer as its own
  // masked binary frame.
  auto s = mux::Session::Client(NetConn(stop, std::move(*ws), NetConnOptions{100ms}), MuxConfig(base::Logger()));
  ASSERT_TRUE(s);
  auto st = (*s)->Open();
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ((*st)->ID(), 1u);
  ASSERT_TRUE((*st)->Write("{\"hello\":1}"));

  // Opening sends a window update with SYN and increment 0 as soon as data is written. The data
  // header and the body then follow as two separate WebSocket frames.
  auto open = peer->ReadFrame();
  EXPECT_EQ(open.opcode, 0x2);
  EXPECT_TRUE(open.fin && open.masked);
  EXPECT_EQ(open.payload, MuxBytes(kWindow, SYN, 1, 0));
  auto head = peer->ReadFrame();
  EXPECT_EQ(head.payload, MuxBytes(kData, 0, 1, 11));
  auto body = peer->ReadFrame();
  EXPECT_EQ(body.payload, "{\"hello\":1}");
  EXPECT_EQ((*st)->LocalAddr().text, "websocket/unknown-addr");
  EXPECT_EQ((*st)->RemoteAddr().text, "websocket/unknown-addr");

  // The server's stream 2 is answered with ACK when accepted; its data arrives.
  peer->Write(RawPeer::Frame(0x2, MuxBytes(kWindow, SYN, 2, 0)) + RawPeer::Frame(0x2, MuxBytes(kData, 0, 2, 3)) +
              RawPeer::Frame(0x2, "GET"));
  // The ACK for the server's stream 2 goes out when it is accepted, not when the SYN arrives.
  auto in = (*s)->Accept();
  ASSERT_TRUE(in);
  EXPECT_EQ((*in)->ID(), 2u);
  EXPECT_EQ(peer->ReadFrame().payload, MuxBytes(kWindow, ACK, 2, 0));
  EXPECT_EQ(ReadString(**in, 3), "GET");
  (*s)->Close();
}

TEST(MuxWire, OpenedStreamsUseOddIDsAndServerSessionsEven) {
  RawMux client;
  std::vector<std::unique_ptr<mux::Stream>> keep;
  // A client session numbers its streams 1, 3, 5 and announces each one right away. A server
  // session starts at 2.
  for (uint32_t want : {1u, 3u, 5u}) {
    auto st = client.session->Open();
    ASSERT_TRUE(st);
    EXPECT_EQ((*st)->ID(), want);
    EXPECT_EQ(client.Next(), (MuxHdr{0, kWindow, SYN, want, 0}));
    keep.push_back(std::move(*st));
  }
  RawMux server(Quiet(), false);
  auto st = server.session->Open();
  ASSERT_TRUE(st);
  EXPECT_EQ((*st)->ID(), 2u);
}

TEST(MuxWire, FlagsOnFinAndTheFirstFrame) {
  RawMux m;
  // Closing an accepted stream before anything was sent carries the pending ACK with FIN.
  m.Send(kWindow, SYN, 2, 0);
  auto in = m.session->Accept();
  ASSERT_TRUE(in);
  // Accepting sends the ACK, so the later data and FIN frames carry no ACK flag.
  EXPECT_EQ(m.Next(), (MuxHdr{0, kWindow, ACK, 2, 0}));
  ASSERT_TRUE((*in)->Write("x"));
  EXPECT_EQ(m.Next(), (MuxHdr{0, kData, 0, 2, 1}));
  m.Payload(1);
  EXPECT_FALSE((*in)->CloseWrite());
  EXPECT_EQ(m.Next(), (MuxHdr{0, kWindow, FIN, 2, 0}));
  EXPECT_FALSE((*in)->CloseWrite());  // twice is harmless and sends nothing more
  // Reading still works after our FIN; the peer's FIN ends it and removes the stream.
  m.Send(kData, FIN, 2, 4, "tail");
  // The data carried on the peer's FIN frame is delivered before the end of data. Once both sides
  // have sent FIN, writes fail and the stream leaves the table.
  EXPECT_EQ(ReadString(**in, 4), "tail");
  std::byte b[4];
  auto r = (*in)->Read(b);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::Kind::EndOfData));
  auto w = (*in)->Write("late");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Text(), "stream closed");
  EXPECT_EQ(m.session->NumStreams(), 0u);
}

TEST(MuxWire, ThePeersFinEndsReadingButNotWriting) {
  RawMux m;
  m.Send(kWindow, SYN, 2, 0);
  auto in = m.session->Accept();
  ASSERT_TRUE(in);
  m.Next();  // ACK
  m.Send(kData, 0, 2, 5, "hello");
  m.Send(kWindow, FIN, 2, 0);
  EXPECT_EQ(ReadString(**in, 5), "hello");
  std::byte b[4];
  auto r = (*in)->Read(b);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::Kind::EndOfData));
  ASSERT_TRUE((*in)->Write("answer"));
  EXPECT_EQ(m.Next(), (MuxHdr{0, kData, 0, 2, 6}));
  EXPECT_EQ(m.Payload(6), "answer");
  // After only the peer's FIN the stream stays in the table. Our Close then sends FIN and removes
  // it.
  EXPECT_EQ(m.session->NumStreams(), 1u);
  EXPECT_FALSE((*in)->Close());
  EXPECT_EQ(m.Next(), (MuxHdr{0, kWindow, FIN, 2, 0}));
  EXPECT_EQ(m.session->NumStreams(), 0u);
}

TEST(MuxWire, AResetFailsReadsAndWrites) {
  RawMux m;
  m.Send(kWindow, SYN, 2, 0);
  auto in = m.session->Accept();
  ASSERT_TRUE(in);
  m.Next();
  m.Send(kData, 0, 2, 3, "abc");
  m.Send(kWindow, RST, 2, 0);
  std::byte b[4];
  // Wait until the reset has been processed: the stream leaves the table.
  for (int i = 0; i < 2000 && m.session->NumStreams() > 0; ++i) std::this_thread::sleep_for(1ms);
  auto r = (*in)->Read(b);
  ASSERT_FALSE(r);
  // Reads and writes both report the reset. The three buffered bytes are not expected to be
  // returned. Other streams and the session carry on.
  EXPECT_EQ(r.error().Text(), "connection reset");
  auto w = (*in)->Write("x");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Text(), "connection reset");
  EXPECT_FALSE(m.session->IsClosed());
}

TEST(MuxWire, ServerPingsAreAnsweredWithTheSameValue) {
  RawMux m;
  m.Send(kPing, SYN, 0, 7);
  EXPECT_EQ(m.Next(), (MuxHdr{0, kPing, ACK, 0, 7}));
  // The value is echoed as is, including the largest 32-bit value.
  m.Send(kPing, SYN, 0, 0xFFFFFFFF);
  EXPECT_EQ(m.Next(), (MuxHdr{0, kPing, ACK, 0, 0xFFFFFFFF}));
}

TEST(MuxWire, KeepAlivePingsCountUpAndAnUnansweredOneEndsTheSession) {
  MuxSettings s = DefaultMuxSettings();
  s.keepalive_interval = 10ms;
  s.connection_write_timeout = 100ms;
  RawMux m(s);
  // Keep-alive pings carry a counter starting at 0. The first two are answered. The third is not,
  // and connection_write_timeout bounds how long its answer is awaited, after which the session
  // ends with a timeout.
  for (uint32_t want : {0u, 1u, 2u}) {
    MuxHdr ping = m.Next();
    EXPECT_EQ(ping, (MuxHdr{0, kPing, SYN, 0, want}));
    if (want < 2) m.Send(kPing, ACK, 0, ping.length);
  }
  EXPECT_EQ(m.Ended(), "keepalive timeout");
  EXPECT_TRUE(m.session->Err().Is(base::Kind::Timeout));
  auto st = m.session->Open();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "session shutdown");
}

TEST(MuxWire, TheAcceptQueueHolds256AndResetsTheNext) {
  RawMux m;
  std::string burst;
  // 257 SYNs with even ids 2 through 514. The backlog holds 256, so the last, id 514, is reset
  // immediately.
  for (uint32_t i = 0; i < 257; ++i) burst += MuxBytes(kWindow, SYN, 2 + 2 * i, 0);
  m.peer->Write(burst);
  EXPECT_EQ(m.Next(), (MuxHdr{0, kWindow, RST, 2 + 2 * 256, 0}));
  // The session goes on: the first stream is accepted, acknowledged and carries data.
  auto in = m.session->Accept();
  ASSERT_TRUE(in);
  EXPECT_EQ((*in)->ID(), 2u);
  EXPECT_EQ(m.Next(), (MuxHdr{0, kWindow, ACK, 2, 0}));
  m.Send(kData, 0, 2, 2, "ok");
  EXPECT_EQ(ReadString(**in, 2), "ok");
  // With room again, a new stream is queued rather than reset.
  m.Send(kWindow, SYN, 1000, 0);
  std::vector<std::unique_ptr<mux::Stream>> keep;
  for (int i = 0; i < 256; ++i) {
    auto next = m.session->Accept();
    ASSERT_TRUE(next);
    keep.push_back(std::move(*next));
  }
  EXPECT_EQ(keep.back()->ID(), 1000u);
  EXPECT_FALSE(m.session->IsClosed());
}

TEST(MuxWire, DataForAnUnknownStreamIsDiscarded) {
  RawMux m;
  // Frames for unknown ids 40 and 42 are dropped, and their payload is consumed, so the frames
  // that follow are still read in step.
  m.Send(kData, 0, 40, 5, "lost!");
  m.Send(kWindow, 0, 42, 100);
  m.Send(kWindow, SYN, 2, 0);
  m.Send(kData, 0, 2, 4, "kept");
  auto in = m.session->Accept();
  ASSERT_TRUE(in);
  EXPECT_EQ(ReadString(**in, 4), "kept");
  EXPECT_FALSE(m.session->IsClosed());
}

TEST(MuxWire, GoAwayNormalStopsOpensButNotExistingStreams) {
  RawMux m;
  auto st = m.session->Open();
  ASSERT_TRUE(st);
  m.Next();
  m.Send(kWindow, ACK, 1, 0);
  // A go-away with code 0 only stops new opens. Stream 1 keeps reading and writing, and the peer
  // may still open streams.
  m.Send(kGoAway, 0, 0, 0);
  m.Send(kData, 0, 1, 2, "hi");
  EXPECT_EQ(ReadString(**st, 2), "hi");
  auto again = m.session->Open();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "remote end is not accepting connections");
  ASSERT_TRUE((*st)->Write("yo"));
  EXPECT_EQ(m.Next(), (MuxHdr{0, kData, 0, 1, 2}));
  EXPECT_EQ(m.Payload(2), "yo");
  // The peer may still open streams.
  m.Send(kWindow, SYN, 2, 0);
  EXPECT_TRUE(m.session->Accept());
  EXPECT_FALSE(m.session->IsClosed());
}

TEST(MuxWire, GoAwayWithAnErrorCodeEndsTheSession) {
  // Any non-zero code ends the session. Only a non-empty reason is checked, not its text.
  for (uint32_t code : {1u, 2u, 9u}) {
    RawMux m;
    auto st = m.session->Open();
    ASSERT_TRUE(st);
    m.Next();
    m.Send(kData, ACK, 1, 3, "buf");
    m.Send(kGoAway, 0, 0, code);
    EXPECT_NE(m.Ended(), "") << code;
    // Buffered data is still read, then the end of data.
    EXPECT_EQ(ReadString(**st, 3), "buf");
    std::byte b[4];
    auto r = (*st)->Read(b);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(base::Kind::EndOfData));
    auto w = (*st)->Write("x");
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().Text(), "stream closed");
    auto a = m.session->Accept();
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().Text(), "session shutdown");
  }
}

TEST(MuxWire, AfterOurGoAwayNewStreamsAreReset) {
  RawMux m;
  // After our go-away, each new stream the peer opens is refused with RST, while the session stays
  // open.
  EXPECT_FALSE(m.session->GoAway());
  EXPECT_EQ(m.Next(), (MuxHdr{0, kGoAway, 0, 0, 0}));
  m.Send(kWindow, SYN, 2, 0);
  EXPECT_EQ(m.Next(), (MuxHdr{0, kWindow, RST, 2, 0}));
  EXPECT_FALSE(m.session->IsClosed());
}

TEST(MuxWire, MalformedHeadersEndTheSessionWithoutGoAway) {
  struct Case {
    std::string bytes;
    std::string want;
  };
  const std::vector<Case> cases = {
      {MuxBytes(kPing, SYN, 0, 1, /*version=*/1), "invalid protocol version 1"},
      {MuxBytes(7, 0, 0, 0), "invalid message type 7"},
  };
  for (const auto& c : cases) {
    RawMux m;
    m.peer->Write(c.bytes);
    EXPECT_EQ(m.Ended(), c.want);
    bool ok = true;
    // The 12-byte read is expected to fail: the session closes the connection without first
    // sending a go-away or answering the ping.
    m.peer->Read(12, &ok);  // nothing (no go-away, no answer to the ping) before the end
    EXPECT_FALSE(ok);
  }
}

TEST(MuxWire, ProtocolErrorsSendGoAwayOneAndEndTheSession) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"window exceeded",
       MuxBytes(kWindow, SYN, 2, 0) + MuxBytes(kData, 0, 2, kWindowSize + 1) + std::string(kWindowSize + 1, 'x'),
       "recv window exceeded"},
      {"duplicate stream", MuxBytes(kWindow, SYN, 2, 0) + MuxBytes(kWindow, SYN, 2, 0), "duplicate stream initiated"},
      {"FIN after FIN", MuxBytes(kWindow, SYN, 2, 0) + MuxBytes(kWindow, FIN, 2, 0) + MuxBytes(kWindow, FIN, 2, 0),
       "unexpected FIN flag"},
  };
  for (const auto& c : cases) {
    RawMux m;
    // Written from another thread so the test can wait for the session to end while the large
    // write is still in progress.
    std::jthread writer([&] { m.peer->Write(c.bytes); });
    EXPECT_EQ(m.Ended(), c.want) << c.name;
    // Skip anything else the agent sent (none expected) and find the go-away.
    MuxHdr h{};
    for (int i = 0; i < 4; ++i) {
      h = m.Next();
      if (h.type == kGoAway) break;
    }
    // Each of these errors sends a go-away with code 1 before the session ends.
    EXPECT_EQ(h, (MuxHdr{0, kGoAway, 0, 0, 1})) << c.name;
  }
}

TEST(MuxWire, SendWindowLimitsFramesAndUpdatesReleaseTheRest) {
  RawMux m;
  auto st = m.session->Open();
  ASSERT_TRUE(st);
  m.Next();
  std::string data(kWindowSize + 1000, 'q');
  std::jthread writer([&] { EXPECT_TRUE((*st)->Write(data)); });
  MuxHdr first = m.Next();
  // The first data frame is cut to the whole initial window. Later frames follow the granted
  // increments: 600 bytes, then the 400 still left out of 1000, even though 5000 were granted.
  EXPECT_EQ(first, (MuxHdr{0, kData, 0, 1, kWindowSize}));
  m.Payload(first.length);
  m.Send(kWindow, ACK, 1, 600);
  EXPECT_EQ(m.Next(), (MuxHdr{0, kData, 0, 1, 600}));
  m.Payload(600);
  m.Send(kWindow, 0, 1, 5000);
  EXPECT_EQ(m.Next(), (MuxHdr{0, kData, 0, 1, 400}));
  m.Payload(400);
}

TEST(MuxWire, ReadingGrantsWindowOnceHalfIsConsumed) {
  RawMux m;
  m.Send(kWindow, SYN, 2, 0);
  auto in = m.session->Accept();
  ASSERT_TRUE(in);
  m.Next();  // ACK
  m.Send(kData, 0, 2, kWindowSize, std::string(kWindowSize, 'd'));
  // Reading W/2 − 1 bytes gives an increment just under half a window, so nothing is sent. One
  // more byte reaches W/2 and sends an update of exactly that.
  ReadString(**in, kWindowSize / 2 - 1);  // just under half: no update yet
  ReadString(**in, 1);
  EXPECT_EQ(m.Next(), (MuxHdr{0, kWindow, 0, 2, kWindowSize / 2}));
  ReadString(**in, kWindowSize / 2);
  EXPECT_EQ(m.Next(), (MuxHdr{0, kWindow, 0, 2, kWindowSize / 2}));
  // The window is full again: another whole window of data is accepted.
  m.Send(kData, 0, 2, kWindowSize, std::string(kWindowSize, 'e'));
  // The two updates have restored the full window, so a second whole window of data is not a "recv
  // window exceeded" error.
  EXPECT_EQ(ReadString(**in, kWindowSize), std::string(kWindowSize, 'e'));
  EXPECT_FALSE(m.session->IsClosed());
}

TEST(MuxWire, BytesOfAFrameStillArrivingAreNotGrantedTwice) {
  RawMux m;
  m.Send(kWindow, SYN, 2, 0);
  auto in = m.session->Accept();
  ASSERT_TRUE(in);
  m.Next();  // ACK
  std::string frame = MuxBytes(kData, 0, 2, kWindowSize) + std::string(kWindowSize, 'a');
  // Only 200 KiB of the 256 KiB body arrive. Reading 128 KiB still grants exactly W/2: the 56 KiB
  // not yet arrived, which the header already announced, are not offered as free window too.
  m.peer->Write(frame.substr(0, 12 + 200 * 1024));  // the rest of the frame comes later
  ReadString(**in, kWindowSize / 2);
  EXPECT_EQ(m.Next(), (MuxHdr{0, kWindow, 0, 2, kWindowSize / 2}));
  m.peer->Write(frame.substr(12 + 200 * 1024));
  ReadString(**in, kWindowSize / 2);
  EXPECT_EQ(m.Next(), (MuxHdr{0, kWindow, 0, 2, kWindowSize / 2}));
}

TEST(MuxWire, DeadlinesFailWithTimeoutAndWakeWaitingCalls) {
  RawMux m;
  auto st = m.session->Open();
  ASSERT_TRUE(st);
  m.Next();
  std::byte b[4];
  (*st)->SetReadDeadline(base::Now() + 20ms);
  auto r = (*st)->Read(b);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "i/o deadline reached");
  EXPECT_TRUE(r.error().Is(base::Kind::Timeout));

  // A read waiting without a deadline is woken by setting one that has passed.
  (*st)->SetReadDeadline({});
  base::Error woken;
  std::jthread reader([&] {
    auto rr = (*st)->Read(b);
    woken = rr ? base::Error::New("read data") : rr.error();
  });
  std::this_thread::sleep_for(20ms);
  (*st)->SetReadDeadline(base::Now() - 1s);
  reader.join();
  EXPECT_EQ(woken.Text(), "i/o deadline reached");

  // Clearing it lets reads wait for data again.
  (*st)->SetReadDeadline({});
  m.Send(kData, ACK, 1, 2, "ab");
  EXPECT_EQ(ReadString(**st, 2), "ab");

  // A write waiting for window.
  std::string big(kWindowSize + 10, 'w');
  (*st)->SetWriteDeadline(base::Now() + 50ms);
  auto w = (*st)->Write(big);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Text(), "i/o deadline reached");
  EXPECT_TRUE(w.error().Is(base::Kind::Timeout));
}

TEST(MuxWire, AFrameThatCannotBeWrittenInTimeFailsTheWrite) {
  MuxSettings s = Quiet();
  s.connection_write_timeout = 100ms;
  RawMux m(s);
  // The peer grants a huge window on stream 1 and then reads nothing, so the socket fills up
  // and the send thread blocks; a frame of another stream waits in the queue and times out.
  auto a = m.session->Open();
  auto b = m.session->Open();
  ASSERT_TRUE(a && b);
  // Stream 1 gets a 1 GiB window and stream 3 gets an ACK with no extra window, which leaves the
  // small writes room within their initial window.
  m.Send(kWindow, ACK, 1, 1u << 30);
  m.Send(kWindow, ACK, 3, 0);
  std::jthread flood([&] {
    std::string chunk(1 << 20, 'f');
    for (int i = 0; i < 1024; ++i) {
      if (!(*a)->Write(chunk)) return;
    }
  });
  // Small writes go through until the flood has filled the socket; then one waits too long.
  base::Error err;
  // Writes single bytes until one fails, giving up after 60 seconds. A failure is expected once
  // the flood has filled the socket and a queued frame waits longer than 100 ms.
  for (auto give_up = base::Now() + 60s; !err && base::Now() < give_up;) {
    auto w = (*b)->Write("x");
    if (!w) err = w.error();
  }
  EXPECT_EQ(err.Text(), "connection write timeout");
  EXPECT_TRUE(err.Is(base::Kind::Timeout));
  m.session->Close();
}

TEST(MuxWire, AnUnacknowledgedOpenEndsTheSessionAfterTheOpenTimeout) {
  MuxSettings s = Quiet();
  s.stream_open_timeout = 50ms;
  RawMux m(s);
  auto st = m.session->Open();
  ASSERT_TRUE(st);
  // An open the peer never acknowledges ends the whole session, not just the stream.
  EXPECT_EQ(m.Ended(), "stream open timeout");
  // An acknowledged one does not.
  RawMux ok(s);
  auto st2 = ok.session->Open();
  ASSERT_TRUE(st2);
  ok.Next();
  ok.Send(kWindow, ACK, 1, 0);
  // Once the ACK arrives, the same short timeout no longer applies. The session is expected to
  // stay up past 200 ms.
  EXPECT_FALSE(ok.session->Done().WaitFor(200ms));
}

TEST(MuxWire, AStreamThePeerDoesNotCloseIsResetAfterTheCloseTimeout) {
  MuxSettings s = Quiet();
  s.stream_close_timeout = 50ms;
  RawMux m(s);
  m.Send(kWindow, SYN, 2, 0);
  auto in = m.session->Accept();
  ASSERT_TRUE(in);
  m.Next();  // ACK
  EXPECT_FALSE((*in)->Close());
  EXPECT_EQ(m.Next(), (MuxHdr{0, kWindow, FIN, 2, 0}));
  // The peer never sends its FIN, so 50 ms after ours the stream is reset and dropped, while the
  // session goes on.
  EXPECT_EQ(m.Next(), (MuxHdr{0, kWindow, RST, 2, 0}));
  EXPECT_EQ(m.session->NumStreams(), 0u);
  EXPECT_FALSE(m.session->IsClosed());
}

TEST(MuxWire, OpeningFailsOnceStreamIDsRunOut) {
  RawMux m;
  // 4294967293 is 2^32 − 3. The test expects it to be handed out and the next Open to fail.
  m.session->SetNextStreamIDForTest(4294967293u);
  auto last = m.session->Open();
  ASSERT_TRUE(last) << last.error().Text();
  EXPECT_EQ((*last)->ID(), 4294967293u);
  auto none = m.session->Open();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "streams exhausted");
}

TEST(MuxWire, OpensWaitWhile256AreUnacknowledged) {
  RawMux m;
  std::vector<std::unique_ptr<mux::Stream>> open;
  // 256 opens that are not yet acknowledged use up accept_backlog. The next Open is expected to
  // block.
  for (int i = 0; i < 256; ++i) {
    auto st = m.session->Open();
    ASSERT_TRUE(st);
    open.push_back(std::move(*st));
  }
  std::atomic<bool> opened{false};
  std::jthread waiter([&] {
    auto st = m.session->Open();
    EXPECT_TRUE(st);
    opened = true;
  });
  // Reads the 256 SYN headers so the wait cannot be blamed on unread data. Then it checks that the
  // open still has not returned after 50 ms.
  for (int i = 0; i < 256; ++i) m.Next();
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(opened.load());
  // One ACK lowers the count of unacknowledged opens below 256 and releases the waiting Open.
  m.Send(kWindow, ACK, 1, 0);
  waiter.join();
  EXPECT_TRUE(opened.load());
}

TEST(MuxWire, CloseEndsEverythingAndJoinsItsThreads) {
  // Starts the process-wide deadline thread before counting, so it does not show up as a
  // difference between the counts.
  base::Stop().WithTimeout(1h);  // the process-wide deadline thread, started before counting
  int before = testing::ThreadCountSettled(-1);  // whatever remains once earlier threads are gone
  {
    RawMux m(DefaultMuxSettings());
    // A session with keep-alive on runs three threads of its own.
    EXPECT_EQ(testing::ThreadCountSettled(before + 3), before + 3);
    auto st = m.session->Open();
    ASSERT_TRUE(st);
    std::byte b[4];
    base::Error read_err;
    std::jthread reader([&] {
      auto r = (*st)->Read(b);
      read_err = r ? base::Error::New("data") : r.error();
    });
    base::Error accept_err;
    std::jthread acceptor([&] {
      auto a = m.session->Accept();
      accept_err = a ? base::Error::New("stream") : a.error();
    });
    std::this_thread::sleep_for(20ms);
    // Close twice: both return no error.
    EXPECT_FALSE(m.session->Close());
    EXPECT_FALSE(m.session->Close());
    reader.join();
    acceptor.join();
    // Close wakes a blocked Read with the end of data and a blocked Accept with "session
    // shutdown". Err stays empty, the peer sees its connection close, and every session thread is
    // joined.
    EXPECT_TRUE(read_err.Is(base::Kind::EndOfData)) << read_err.Text();
    EXPECT_EQ(accept_err.Text(), "session shutdown");
    EXPECT_TRUE(m.session->IsClosed());
    EXPECT_EQ(m.session->Err().Text(), "");  // closed, not failed
    EXPECT_TRUE(m.peer->WaitClosed());
    EXPECT_EQ(testing::ThreadCountSettled(before), before);
  }
  EXPECT_EQ(testing::ThreadCountSettled(before), before);
}

TEST(MuxWire, TheListenerViewAcceptsAndItsCloseLeavesTheSession) {
  RawMux m;
  auto ln = m.session->Listener();
  m.Send(kWindow, SYN, 2, 0);
  auto c = ln->Accept();
  ASSERT_TRUE(c);
  EXPECT_EQ(m.Next(), (MuxHdr{0, kWindow, ACK, 2, 0}));
  base::Error err;
  std::jthread acceptor([&] {
    auto a = ln->Accept();
    err = a ? base::Error::New("stream") : a.error();
  });
  std::this_thread::sleep_for(20ms);
  // Closing the listener wakes a pending Accept with a Closed error but leaves the session and its
  // accepted streams working.
  ln->Close();
  acceptor.join();
  EXPECT_TRUE(err.Is(base::Kind::Closed)) << err.Text();
  EXPECT_FALSE(m.session->IsClosed());
  ASSERT_TRUE((*c)->Write("still"));
  EXPECT_EQ(m.Next(), (MuxHdr{0, kData, 0, 2, 5}));
}

}  // namespace
}  // namespace ironwharf::transport
