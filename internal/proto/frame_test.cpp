/*
 * Exercises the framing in frame.h over real loopback TCP connections: the byte layout of a frame,
 * the payload limit on both the writing and the reading side, where the stream may end and which
 * error results, and several frames arriving in one write. Watched wraps one end to count write
 * calls or rename its end-of-data error, and HeaderOfSize builds payloads of an exact length to
 * probe the limit. Large frames are written or read on a second thread because a 65540-byte write
 * can block until the peer reads.
 */
#include "internal/proto/frame.h"

#include <thread>

#include <gtest/gtest.h>

#include "internal/net/tcp.h"

namespace ironwharf::proto {
namespace {

using namespace std::chrono_literals;
using base::Kind;

// Two ends of a TCP connection on the loopback address.
struct Pipe {
  std::unique_ptr<net::Conn> a, b;
};

// Port 0 lets the system pick a free port. Dialing before Accept works on one thread because the
// listener is already listening; a is the dialing end and b the accepted end.
Pipe Connect() {
  auto ln = net::ListenTCP("127.0.0.1:0");
  EXPECT_TRUE(ln) << ln.error().Text();
  auto a = net::DialTCP((*ln)->Address().text, base::Stop());
  EXPECT_TRUE(a) << a.error().Text();
  auto b = (*ln)->Accept();
  EXPECT_TRUE(b) << b.error().Text();
  return {std::move(*a), std::move(*b)};
}

// Passes everything to a real connection, counting the write calls and their sizes; it can
// also give the end of the stream a text of its own, to show that it arrives unchanged.
class Watched : public net::Conn {
 public:
  explicit Watched(net::Conn& inner, std::string end_text = "") : inner_(inner), end_text_(std::move(end_text)) {}
  base::Result<size_t> Read(std::span<std::byte> buf) override {
    auto n = inner_.Read(buf);
    // Only a clean end of data is renamed, and only when a text was given; every other error and
    // every successful read passes through unchanged.
    if (!n && n.error().Is(Kind::EndOfData) && !end_text_.empty()) {
      return base::Fail(base::Error::New(end_text_, Kind::EndOfData));
    }
    return n;
  }
  base::Result<size_t> Write(std::span<const std::byte> buf) override {
    // Records each call's size before passing it on, even if the inner write then fails.
    writes.push_back(buf.size());
    return inner_.Write(buf);
  }
  base::Error Close() override { return inner_.Close(); }
  void SetReadDeadline(base::TimePoint t) override { inner_.SetReadDeadline(t); }
  void SetWriteDeadline(base::TimePoint t) override { inner_.SetWriteDeadline(t); }
  net::Addr LocalAddr() const override { return inner_.LocalAddr(); }
  net::Addr RemoteAddr() const override { return inner_.RemoteAddr(); }

  std::vector<size_t> writes;

 private:
  net::Conn& inner_;
  std::string end_text_;
};

// ReadFull fills all n bytes or fails, so a short stream shows up as a test failure rather than as
// a shorter string.
std::string ReadExactly(net::Conn& c, size_t n) {
  std::string out(n, '\0');
  base::Error e = net::ReadFull(c, std::as_writable_bytes(std::span(out.data(), out.size())));
  EXPECT_FALSE(e) << e.Text();
  return out;
}

void WriteRaw(net::Conn& c, std::string_view bytes) {
  // An empty string makes no write call at all, so the peer sees nothing before the writer closes.
  if (bytes.empty()) return;
  auto n = c.Write(bytes);
  ASSERT_TRUE(n) << n.error().Text();
}

// A StreamHeader whose JSON is exactly `size` bytes.
StreamHeader HeaderOfSize(size_t size) {
  // The empty record encodes as {"tunnel":""}, which is 13 bytes, so a size of 65536 gives a
  // tunnel of 65523 't' characters; size must be at least 13.
  const size_t overhead = Encode(StreamHeader{}).size();
  return StreamHeader{std::string(size - overhead, 't')};
}

TEST(Frame, StreamHeaderExample) {
  Pipe p = Connect();
  Watched w(*p.a);
  ASSERT_FALSE(WriteFrame(w, StreamHeader{"abc"}));
  // One call of 20 bytes: the 4-byte prefix 0x00000010 (16) followed by the 16 bytes of
  // {"tunnel":"abc"}.
  EXPECT_EQ(w.writes, std::vector<size_t>{20});
  EXPECT_EQ(ReadExactly(*p.b, 20), std::string("\0\0\0\x10", 4) + R"({"tunnel":"abc"})");
}

TEST(Frame, WritingAtTheLimit) {
  Pipe p = Connect();
  StreamHeader big = HeaderOfSize(65536);
  ASSERT_EQ(Encode(big).size(), 65536u);
  StreamHeader got;
  base::Error read_err;
  Watched w(*p.a);
  {
    // The jthread joins at the closing brace, so read_err and got are checked only after the
    // reader finishes. Reading concurrently keeps the large write from stalling on a full socket
    // buffer.
    std::jthread reader([&] { read_err = ReadFrame(*p.b, got); });
    base::Error e = WriteFrame(w, big);
    EXPECT_FALSE(e) << e.Text();
    p.a->CloseWrite();  // the reader ends even if nothing was written
  }
  EXPECT_EQ(w.writes, std::vector<size_t>{65540});  // prefix and payload in one call
  EXPECT_FALSE(read_err) << read_err.Text();
  EXPECT_EQ(got, big);
}

TEST(Frame, WritingOverTheLimitWritesNothing) {
  Pipe p = Connect();
  Watched w(*p.a);
  base::Error e = WriteFrame(w, HeaderOfSize(65537));
  ASSERT_TRUE(e);
  // The error names the JSON size, 65537, which is one byte over the limit.
  EXPECT_EQ(e.Text(), "proto: frame of 65537 bytes exceeds the 65536 byte limit");
  EXPECT_TRUE(w.writes.empty());
  // The stream is still clean: the next frame is the first thing the peer sees.
  ASSERT_FALSE(WriteFrame(w, Message{"ping"}));
  Message m;
  ASSERT_FALSE(ReadFrame(*p.b, m));
  EXPECT_EQ(m.type, "ping");
}

TEST(Frame, ReadingAtTheLimit) {
  Pipe p = Connect();
  StreamHeader big = HeaderOfSize(65536);
  // The prefix bytes 00 01 00 00 are 65536 in big-endian order, exactly the limit, so the frame
  // must be accepted.
  std::jthread writer([&] { WriteRaw(*p.a, std::string("\0\1\0\0", 4) + Encode(big)); });
  StreamHeader got;
  base::Error e = ReadFrame(*p.b, got);
  ASSERT_FALSE(e) << e.Text();
  EXPECT_EQ(got, big);
}

TEST(Frame, ReadingOverTheLimitLeavesThePayloadUnread) {
  const std::pair<std::string, std::string> cases[] = {
      {std::string("\0\1\0\1", 4), "proto: frame of 65537 bytes exceeds the 65536 byte limit"},
      {"\xff\xff\xff\xff", "proto: frame of 4294967295 bytes exceeds the 65536 byte limit"},
  };
  // Each prefix is over the limit: 00 01 00 01 is 65537, and ff ff ff ff is the largest 32-bit
  // length. The four bytes after the prefix must still be unread, and the destination must be left
  // untouched.
  for (const auto& [prefix, message] : cases) {
    Pipe p = Connect();
    WriteRaw(*p.a, prefix + "NEXT");
    StreamHeader s{"kept"};
    base::Error e = ReadFrame(*p.b, s);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.Text(), message);
    EXPECT_EQ(s.tunnel, "kept");
    EXPECT_EQ(ReadExactly(*p.b, 4), "NEXT");
  }
}

TEST(Frame, WhereTheStreamEnds) {
  struct EndCase {
    std::string sent;  // then the writer closes its side
    Kind kind;
    std::string message;
  };
  const EndCase cases[] = {
      {"", Kind::EndOfData, "the peer is gone"},  // the stream's own error, unchanged
      {std::string("\0", 1), Kind::UnexpectedEnd, "unexpected EOF"},
      {std::string("\0\0", 2), Kind::UnexpectedEnd, "unexpected EOF"},
      {std::string("\0\0\0", 3), Kind::UnexpectedEnd, "unexpected EOF"},
      {std::string("\0\0\0\5", 4), Kind::UnexpectedEnd, "unexpected EOF"},  // cut after the prefix
      {std::string("\0\0\0\5{\"", 6), Kind::UnexpectedEnd, "unexpected EOF"},
  };
  for (const auto& c : cases) {
    Pipe p = Connect();
    // Each case sends the first bytes of a frame and then half-closes. Only the empty case ends
    // before the first byte.
    WriteRaw(*p.a, c.sent);
    ASSERT_FALSE(p.a->CloseWrite());
    // The wrapper renames the clean end, so the empty case shows that ReadFrame returns the
    // stream's own error. Every later cut gives the fixed unexpected-end text instead.
    Watched r(*p.b, "the peer is gone");
    Welcome w;
    base::Error e = ReadFrame(r, w);
    ASSERT_TRUE(e) << c.sent.size() << " bytes";
    EXPECT_EQ(e.GetKind(), c.kind) << c.sent.size() << " bytes";
    EXPECT_EQ(e.Text(), c.message) << c.sent.size() << " bytes";
  }
}

TEST(Frame, EmptyPayloadIsNotJson) {
  Pipe p = Connect();
  // A zero length reads no payload bytes. The empty payload then fails in JSON decoding, not as an
  // end of stream.
  WriteRaw(*p.a, std::string("\0\0\0\0", 4));
  StreamHeader s;
  base::Error e = ReadFrame(*p.b, s);
  ASSERT_TRUE(e);
  EXPECT_FALSE(e.Is(Kind::EndOfData));
  EXPECT_FALSE(e.Is(Kind::UnexpectedEnd));
  EXPECT_TRUE(e.Text().starts_with("proto: invalid JSON: ")) << e.Text();
}

TEST(Frame, StreamErrorsArriveUnchanged) {
  Pipe p = Connect();
  // Nothing is ever sent, so the read waits until the deadline, and its timeout error comes back
  // as it is.
  p.b->SetReadDeadline(base::Now() + 20ms);
  Message m;
  base::Error e = ReadFrame(*p.b, m);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.Is(Kind::Timeout));
  EXPECT_EQ(e.Text(), "i/o timeout");

  ASSERT_FALSE(p.a->Close());
  // Writing on the closed end fails in the connection, and that error reaches the caller
  // unchanged.
  e = WriteFrame(*p.a, Message{"x"});
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), net::ClosedError().Text());
  EXPECT_TRUE(e.Is(Kind::Closed));
}

TEST(Frame, ConversationInOrder) {
  Pipe p = Connect();
  Hello hello{.version = 1, .agent_version = "0.1.0", .tunnels = {{.name = "shop", .proto = "http"}}};
  ASSERT_FALSE(WriteFrame(*p.a, hello));
  Hello got_hello;
  ASSERT_FALSE(ReadFrame(*p.b, got_hello));
  EXPECT_EQ(got_hello, hello);

  // The server's answer with a member in other case and one this agent does not know, then two
  // messages in one write.
  std::string welcome = R"({"Tunnels":[{"name":"shop","id":"t1","url":"https://shop.example.net"}],"motd":"hi"})";
  std::string frames;
  // The payloads are framed by hand, with the big-endian length written from the high byte down,
  // independently of WritePayload.
  for (const std::string& payload : {welcome, Encode(Message{"notice", "x"}), Encode(Message{"goodbye", "", true})}) {
    uint32_t n = static_cast<uint32_t>(payload.size());
    frames += {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
    frames += payload;
  }
  // All three frames arrive in a single write from b. Each ReadFrame on a must take exactly its
  // own frame's bytes and leave the rest for the next call.
  WriteRaw(*p.b, frames);
  Welcome w;
  ASSERT_FALSE(ReadFrame(*p.a, w));
  ASSERT_EQ(w.tunnels.size(), 1u);
  EXPECT_EQ(w.tunnels[0].id, "t1");
  Message m1, m2;
  ASSERT_FALSE(ReadFrame(*p.a, m1));
  ASSERT_FALSE(ReadFrame(*p.a, m2));
  EXPECT_EQ(m1, (Message{"notice", "x", false}));
  EXPECT_EQ(m2, (Message{"goodbye", "", true}));
}

}  // namespace
}  // namespace ironwharf::proto
