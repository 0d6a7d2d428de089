// Frame codecs of both layers: WebSocket headers and masking, the handshake values, the
// multiplexer header and its window arithmetic.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "internal/transport/mux_frame.h"
#include "internal/transport/ws_frame.h"
#include "internal/transport/ws_handshake.h"

namespace ironwharf::transport {
namespace {

// Converts the bytes to uint8_t so expected values can be written as brace lists and failures
// print as numbers.
std::vector<uint8_t> Bytes(std::span<const std::byte> b) {
  std::vector<uint8_t> out;
  for (auto x : b) out.push_back(static_cast<uint8_t>(x));
  return out;
}

// Each case fixes the length form. Up to 125 fits in the second byte, 126 is followed by a 16-bit
// length, and 127 by a 64-bit one. With masking, 300 encodes as 0xFE (mask bit 0x80 plus 126),
// then 0x01 0x2C, then the four key bytes.
TEST(WsFrame, HeaderBytesUseTheShortestLengthForm) {
  struct Case {
    uint64_t length;
    bool masked;
    std::vector<uint8_t> want;
  };
  const std::vector<Case> cases = {
      {0, false, {0x82, 0x00}},
      {125, false, {0x82, 0x7D}},
      {126, false, {0x82, 0x7E, 0x00, 0x7E}},
      {65535, false, {0x82, 0x7E, 0xFF, 0xFF}},
      {65536, false, {0x82, 0x7F, 0, 0, 0, 0, 0, 1, 0, 0}},
      {5, true, {0x82, 0x85, 0x11, 0x22, 0x33, 0x44}},
      {300, true, {0x82, 0xFE, 0x01, 0x2C, 0x11, 0x22, 0x33, 0x44}},
  };
  for (const auto& c : cases) {
    ws::FrameHeader h;
    h.opcode = ws::Opcode::Binary;
    h.length = c.length;
    h.masked = c.masked;
    // The key is set in every case. The unmasked cases expect no key bytes, so the encoder writes
    // it only when `masked` is set.
    h.mask = {0x11, 0x22, 0x33, 0x44};
    std::byte buf[ws::kMaxFrameHeader];
    size_t n = ws::EncodeFrameHeader(h, buf);
    EXPECT_EQ(Bytes(std::span(buf, n)), c.want) << "length " << c.length;

    size_t size = 0;
    bool bad = false;
    // `size` receives how many bytes the header took, and `bad` flags a header that was decoded
    // but breaks a rule.
    auto back = ws::DecodeFrameHeader(std::span(buf, n), size, bad);
    ASSERT_TRUE(back) << "length " << c.length;
    EXPECT_EQ(size, n);
    EXPECT_FALSE(bad);
    EXPECT_EQ(back->length, c.length);
    EXPECT_EQ(back->masked, c.masked);
    EXPECT_TRUE(back->fin);
    EXPECT_EQ(back->opcode, ws::Opcode::Binary);
    if (c.masked) {
      EXPECT_EQ(back->mask, h.mask);
    }
    // Any shorter prefix asks for more bytes.
    for (size_t k = 0; k < n; ++k) {
      // Every prefix shorter than the whole header, down to zero bytes, must return nothing rather
      // than a partial header.
      EXPECT_FALSE(ws::DecodeFrameHeader(std::span(buf, k), size, bad)) << "prefix " << k;
    }
  }
}

TEST(WsFrame, DecodeReportsReservedBitsOpcodeAndOversizedLength) {
  // 0x49 is FIN clear, RSV1 set and opcode 9. The three reserved bits come back as one value, with
  // RSV1 as the highest bit, hence 0x4. A non-final control frame is still decoded, not refused.
  const uint8_t control[] = {0x49, 0x03};  // FIN clear, RSV1 set, ping of 3 bytes
  size_t size;
  bool bad;
  auto h = ws::DecodeFrameHeader(std::as_bytes(std::span(control)), size, bad);
  ASSERT_TRUE(h);
  EXPECT_FALSE(h->fin);
  EXPECT_EQ(h->rsv, 0x4);
  EXPECT_EQ(h->opcode, ws::Opcode::Ping);
  EXPECT_EQ(h->length, 3u);

  // A 64-bit length with its top bit set still yields a header, but sets `bad`.
  const uint8_t huge[] = {0x82, 0x7F, 0x80, 0, 0, 0, 0, 0, 0, 1};
  h = ws::DecodeFrameHeader(std::as_bytes(std::span(huge)), size, bad);
  ASSERT_TRUE(h);
  EXPECT_TRUE(bad);

  // The checks sit at the edges of the known ranges: 0x0 and 0xA are accepted, while 0x3 and 0xB,
  // just past each range, are not.
  EXPECT_TRUE(ws::IsKnownOpcode(0x0));
  EXPECT_TRUE(ws::IsKnownOpcode(0xA));
  EXPECT_FALSE(ws::IsKnownOpcode(0x3));
  EXPECT_FALSE(ws::IsKnownOpcode(0xB));
}

TEST(WsFrame, MaskCopyMatchesBytewiseMaskingAtEveryOffset) {
  std::mt19937 rng(7);
  std::vector<std::byte> src(300);
  for (auto& b : src) b = static_cast<std::byte>(rng());
  const std::array<uint8_t, 4> key = {0xA1, 0x07, 0x5C, 0xE3};
  // Tries every key phase, many lengths around multiples of 4 and 8, and sources at odd offsets,
  // comparing each result with plain byte-by-byte XOR.
  for (size_t pos = 0; pos < 4; ++pos) {
    for (size_t len : {0, 1, 3, 7, 8, 9, 31, 32, 33, 64, 77, 300}) {
      for (size_t off : {0, 1, 5}) {  // unaligned sources
        // Skips combinations that would read past the 300-byte source, for example length 300 at
        // offset 1.
        if (off + len > src.size()) continue;
        std::vector<std::byte> want(len), got(len);
        for (size_t i = 0; i < len; ++i) want[i] = src[off + i] ^ static_cast<std::byte>(key[(pos + i) % 4]);
        // The returned position is pos + len, not reduced modulo 4, so it can be passed straight
        // to the next call.
        EXPECT_EQ(ws::MaskCopy(got.data(), src.data() + off, len, key, pos), pos + len);
        EXPECT_EQ(got, want) << "pos " << pos << " len " << len << " off " << off;
        // In place.
        std::vector<std::byte> inplace(src.begin() + off, src.begin() + off + len);
        // Source and destination may be the same buffer.
        ws::MaskCopy(inplace.data(), inplace.data(), len, key, pos);
        EXPECT_EQ(inplace, want);
      }
    }
  }
  // Masking in two pieces equals masking at once.
  std::vector<std::byte> whole(100), parts(100);
  ws::MaskCopy(whole.data(), src.data(), 100, key, 0);
  size_t p = ws::MaskCopy(parts.data(), src.data(), 13, key, 0);
  // p is 13, so the second call starts at key index 13 % 4 = 1, just where a single call would be
  // at byte 13.
  ws::MaskCopy(parts.data() + 13, src.data() + 13, 87, key, p);
  EXPECT_EQ(whole, parts);
}

TEST(WsFrame, CloseCodes) {
  // The payload is the code as two big-endian bytes followed by the reason. 1000 is 0x03E8, and
  // 1003 with "no" becomes 0x03 0xEB 'n' 'o'.
  EXPECT_EQ(ws::EncodeClosePayload(1000, ""), std::string("\x03\xE8", 2));
  EXPECT_EQ(ws::EncodeClosePayload(1003, "no"), std::string("\x03\xEBno", 4));
  for (uint16_t ok : {1000, 1001, 1002, 1003, 1007, 1011, 3000, 4999}) EXPECT_TRUE(ws::IsValidCloseCode(ok)) << ok;
  for (uint16_t bad : {0, 999, 1004, 1005, 1006, 1015, 2000, 5000}) EXPECT_FALSE(ws::IsValidCloseCode(bad)) << bad;
}

TEST(WsHandshake, AcceptValueOfTheRfcExampleAndFreshKeys) {
  EXPECT_EQ(ws::AcceptValue("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  // A fresh key is 24 characters ending in "==", and two calls are expected to give different
  // keys.
  auto a = ws::NewKey(), b = ws::NewKey();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 24u);
  EXPECT_TRUE(a->ends_with("=="));
  EXPECT_NE(*a, *b);
}

// Each bad case also breaks a check that comes later, such as deleting Upgrade, yet expects the
// earlier check's text. That fixes the order: status, Connection, Upgrade, Accept, subprotocol,
// extensions.
TEST(WsHandshake, ChecksOnTheAnswerComeInOrderWithTheirTexts) {
  const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
  const std::string accept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";
  auto good = [&] {
    ResponseHead r;
    r.status = 101;
    r.header.Set("Connection", "Upgrade");
    r.header.Set("Upgrade", "websocket");
    r.header.Set("Sec-WebSocket-Accept", accept);
    return r;
  };
  struct Case {
    std::string name;
    std::function<void(ResponseHead&)> change;
    std::string want;  // "" = accepted
  };
  const std::vector<Case> cases = {
      {"plain", [](ResponseHead&) {}, ""},
      {"token lists and case", [](ResponseHead& r) {
         // Connection may be a comma list containing Upgrade, and Upgrade is compared without
         // regard to case.
         r.header.Set("Connection", "keep-alive, Upgrade");
         r.header.Set("Upgrade", "WebSocket");
       }, ""},
      {"status first", [](ResponseHead& r) {
         r.status = 200;
         r.header.Del("Upgrade");
       }, "expected handshake response status code 101 but got 200"},
      {"connection", [](ResponseHead& r) {
         r.header.Set("Connection", "keep-alive");
         r.header.Del("Upgrade");
       }, "WebSocket protocol violation: Connection header \"keep-alive\" does not contain Upgrade"},
      {"upgrade", [](ResponseHead& r) { r.header.Set("Upgrade", "h2c"); },
       "WebSocket protocol violation: Upgrade header \"h2c\" does not contain websocket"},
      {"accept", [](ResponseHead& r) { r.header.Set("Sec-WebSocket-Accept", "x"); },
       "WebSocket protocol violation: invalid Sec-WebSocket-Accept \"x\", key \"" + key + "\""},
      {"subprotocol", [](ResponseHead& r) { r.header.Set("Sec-WebSocket-Protocol", "chat"); },
       "WebSocket protocol violation: unexpected Sec-WebSocket-Protocol from server: \"chat\""},
      {"extension", [](ResponseHead& r) {
         r.header.Set("Sec-WebSocket-Extensions", "permessage-deflate; client_no_context_takeover, x-other");
       }, "WebSocket protcol violation: unsupported extensions from server: "
          "[{name:permessage-deflate params:[client_no_context_takeover]} {name:x-other params:[]}]"},
  };
  for (const auto& c : cases) {
    ResponseHead r = good();
    c.change(r);
    // An empty text means the answer was accepted.
    base::Error e = ws::CheckUpgradeResponse(r, key);
    EXPECT_EQ(e.Text(), c.want) << c.name;
  }
}

TEST(MuxFrame, HeaderIsTwelveBigEndianBytes) {
  // The 12 header bytes are the version, the type, 16-bit flags, a 32-bit stream id and a 32-bit
  // length, all big-endian. Here: version 0, type 1, flags 1, id 1, length 0.
  auto b = mux::Encode(mux::FrameType::WindowUpdate, mux::kFlagSYN, 1, 0);
  EXPECT_EQ(Bytes(b), (std::vector<uint8_t>{0, 1, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0}));
  b = mux::Encode(mux::FrameType::Data, mux::kFlagFIN | mux::kFlagACK, 0x01020304, 0xA0B0C0D0);
  EXPECT_EQ(Bytes(b), (std::vector<uint8_t>{0, 0, 0, 6, 1, 2, 3, 4, 0xA0, 0xB0, 0xC0, 0xD0}));
  mux::Header h = mux::Decode(b.data());
  EXPECT_EQ(h, (mux::Header{0, 0, 6, 0x01020304, 0xA0B0C0D0}));
  // Decode does no validation: version 1 and type 9 come back as they are.
  const uint8_t raw[] = {1, 9, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0, 0, 0, 7};
  h = mux::Decode(reinterpret_cast<const std::byte*>(raw));
  EXPECT_EQ(h, (mux::Header{1, 9, 0xFFFF, 0xFFFFFFFE, 7}));
}

TEST(MuxFrame, WindowIncrementAndWhenToSendIt) {
  constexpr uint32_t W = 256 * 1024;
  struct Case {
    uint64_t buffered;
    uint32_t recv_window;
    uint16_t flags;
    uint32_t want_inc;
    bool want_send;
  };
  const std::vector<Case> cases = {
      {0, W, 0, 0, false},                    // nothing consumed
      {0, W, mux::kFlagSYN, 0, true},         // opening: SYN with increment 0
      {0, W, mux::kFlagACK, 0, true},         // accepting: ACK with increment 0
      {W / 2, W / 2, 0, 0, false},            // received half, read nothing
      {0, W / 2 + 1, 0, W / 2 - 1, false},    // just under half a window consumed
      {0, W / 2, 0, W / 2, true},             // exactly half
      {100, 0, 0, W - 100, true},             // nearly all read
      {W, 0, 0, 0, false},                    // all buffered, none read
  };
  for (const auto& c : cases) {
    // The increment is the maximum window minus the bytes buffered minus the window still open.
    // For the "nearly all read" case that is 256 Ki − 100 − 0.
    uint32_t inc = mux::WindowIncrement(W, c.buffered, c.recv_window);
    EXPECT_EQ(inc, c.want_inc) << c.buffered << "/" << c.recv_window;
    // An update is sent once the increment reaches half the maximum, or whenever SYN or ACK must
    // go out, even with an increment of 0. W/2 − 1 stays quiet, and W/2 sends.
    EXPECT_EQ(mux::ShouldSendWindowUpdate(inc, W, c.flags), c.want_send) << c.buffered << "/" << c.recv_window;
  }
  // A larger maximum window grants up to that maximum.
  EXPECT_EQ(mux::WindowIncrement(4 * W, 0, W), 3 * W);
}

}  // namespace
}  // namespace ironwharf::transport
