#include "internal/net/wire.h"

#include <algorithm>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace ironwharf::net::wire {
namespace {

// A stream that hands out a fixed text at most `piece` bytes per read, then ends.
class PieceConn final : public Conn {
 public:
  PieceConn(std::string in, size_t piece) : in_(std::move(in)), piece_(piece) {}
  base::Result<size_t> Read(std::span<std::byte> buf) override {
    if (pos_ == in_.size()) return base::Fail(base::Error::EndOfData());
    size_t n = std::min({buf.size(), piece_, in_.size() - pos_});
    std::memcpy(buf.data(), in_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  base::Result<size_t> Write(std::span<const std::byte> buf) override { return buf.size(); }
  base::Error Close() override { return {}; }
  void SetReadDeadline(base::TimePoint) override {}
  void SetWriteDeadline(base::TimePoint) override {}
  Addr LocalAddr() const override { return {}; }
  Addr RemoteAddr() const override { return {}; }

 private:
  std::string in_;
  size_t piece_;
  size_t pos_ = 0;
};

// Reads one message with a chunked body; returns the body, or the error's text.
template <class Parser = RequestParser>
std::string ReadChunkedMessage(Reader& r) {
  Parser p;
  p.body_limit(boost::none);
  if (base::Error e = r.ReadHead(p)) return "head: " + e.Text();
  std::string body;
  std::byte buf[7];
  for (;;) {
    auto n = r.ReadChunked(p, buf);
    if (!n) return n.error().Is(base::Kind::EndOfData) ? body : "body: " + n.error().Text();
    body.append(reinterpret_cast<const char*>(buf), *n);
  }
}

TEST(Wire, ChunkedBodiesArriveWholeHoweverTheBytesAreSplit) {
  struct Case {
    const char* name;
    std::string chunks, body;
  } cases[] = {
      {"empty", "0\r\n\r\n", ""},
      {"two chunks", "3\r\nabc\r\na\r\n0123456789\r\n0\r\n\r\n", "abc0123456789"},
      {"extension", "3;x=1\r\n0\r\n\r\n0\r\n\r\n", "0\r\n"},
      {"trailer", "0\r\nX-Check: 1\r\n\r\n", ""},
      {"leading zeros", "002\r\nhi\r\n000\r\n\r\n", "hi"},
  };
  for (const auto& c : cases) {
    for (size_t piece = 1; piece <= 9; ++piece) {
      SCOPED_TRACE(fmt::format("{}, pieces of {}", c.name, piece));
      // A visitor's request; the next request follows on the same stream and must still be
      // there afterwards.
      PieceConn in(
          "PUT /up HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n" + c.chunks +
              "GET /next HTTP/1.1\r\nHost: a\r\n\r\n",
          piece);
      Reader r(in);
      EXPECT_EQ(ReadChunkedMessage(r), c.body);
      RequestParser next;
      ASSERT_FALSE(r.ReadHead(next));
      EXPECT_EQ(next.get().target(), "/next");
      // A local service's answer, read the same way.
      PieceConn out("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + c.chunks, piece);
      Reader rr(out);
      EXPECT_EQ(ReadChunkedMessage<ResponseParser>(rr), c.body);
    }
  }
}

TEST(Wire, BrokenLastChunkFailsInsteadOfStopping) {
  // A last chunk followed by a line that is no field, arriving a byte at a time.
  using namespace std::string_literals;
  const std::string in =
      "PUT /up HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nhello\r\n0\x01\x00(r: x\r\n\r\n"s;
  for (size_t piece : {1, 2, 3, 4096}) {
    PieceConn conn(in, piece);
    Reader r(conn);
    std::string got = ReadChunkedMessage(r);
    EXPECT_TRUE(got.starts_with("body: malformed chunked encoding")) << got << ", pieces of " << piece;
  }
}

TEST(Wire, StreamEndingInsideTheLastChunkIsAnUnexpectedEnd) {
  const std::string head = "PUT /up HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (std::string tail : {"0\r\n", "0\r\n\r", "0\r\nX"}) {
    PieceConn conn(head + tail, 1);
    Reader r(conn);
    EXPECT_EQ(ReadChunkedMessage(r), "body: unexpected EOF") << tail;
  }
}

}  // namespace
}  // namespace ironwharf::net::wire
