// Fuzz target: WebSocket frames. The input is the peer's side of a WebSocket byte stream, as a
// client or as a server; some of it may arrive together with the handshake. Everything read must
// be what an independent reading of the same frames gives as message data, in order. Beside
// that: a decoded frame header encodes to the same bytes and decodes again to itself, and
// masking a word at a time equals masking byte by byte.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "fuzz/memory_conn.h"
#include "internal/base/stop.h"
#include "internal/transport/ws_conn.h"
#include "internal/transport/ws_frame.h"
#include "internal/transport/ws_handshake.h"

namespace {

using namespace ironwharf;
namespace ws = transport::ws;

// The message data in a run of frames, read the plain way: binary messages and their
// continuations, unmasked, up to the first text frame, close frame or cut-off frame.
std::string referenceData(std::string_view in) {
  std::string out;
  size_t pos = 0;
  auto byte = [&](size_t i) { return static_cast<uint8_t>(in[i]); };
  while (in.size() - pos >= 2) {
    uint8_t op = byte(pos) & 0x0F;
    bool masked = (byte(pos + 1) & 0x80) != 0;
    uint64_t len = byte(pos + 1) & 0x7F;
    size_t head = 2;
    if (len == 126 || len == 127) {
      size_t extra = len == 126 ? 2 : 8;
      if (in.size() - pos < head + extra) break;
      len = 0;
      for (size_t i = 0; i < extra; ++i) len = (len << 8) | byte(pos + head + i);
      head += extra;
    }
    std::array<uint8_t, 4> key{};
    if (masked) {
      if (in.size() - pos < head + 4) break;
      for (size_t i = 0; i < 4; ++i) key[i] = byte(pos + head + i);
      head += 4;
    }
    pos += head;
    if (op == 0x1 || op == 0x8) break;
    size_t n = static_cast<size_t>(std::min<uint64_t>(len, in.size() - pos));
    if (op == 0x0 || op == 0x2) {
      for (size_t i = 0; i < n; ++i) out += static_cast<char>(byte(pos + i) ^ (masked ? key[i % 4] : 0));
    }
    if (n < len) break;
    pos += n;
  }
  return out;
}

void checkHeaderCoding(std::string_view in) {
  size_t size = 0;
  bool bad_length = false;
  auto h = ws::DecodeFrameHeader(std::as_bytes(std::span(in.data(), in.size())), size, bad_length);
  if (!h || bad_length) return;
  IW_FUZZ_CHECK(size >= 2 && size <= ws::kMaxFrameHeader && size <= in.size());
  std::byte out[ws::kMaxFrameHeader];
  size_t n = ws::EncodeFrameHeader(*h, out);
  IW_FUZZ_CHECK(n <= size);  // the shortest form, never longer than what was read
  size_t size2 = 0;
  bool bad2 = false;
  auto h2 = ws::DecodeFrameHeader(std::span<const std::byte>(out, n), size2, bad2);
  IW_FUZZ_CHECK(h2 && !bad2 && size2 == n);
  IW_FUZZ_CHECK(h2->fin == h->fin && h2->rsv == h->rsv && h2->opcode == h->opcode &&
                h2->masked == h->masked && h2->length == h->length &&
                (!h->masked || h2->mask == h->mask));
}

void checkMasking(std::string_view in, uint8_t seed) {
  if (in.size() < 5) return;
  std::array<uint8_t, 4> key;
  std::memcpy(key.data(), in.data(), 4);
  std::string_view src = in.substr(4);
  size_t start = seed % 7;
  std::vector<std::byte> dst(src.size());
  size_t end = ws::MaskCopy(dst.data(), reinterpret_cast<const std::byte*>(src.data()), src.size(), key, start);
  IW_FUZZ_CHECK(end == start + src.size());
  for (size_t i = 0; i < src.size(); ++i) {
    IW_FUZZ_CHECK(static_cast<uint8_t>(dst[i]) == (static_cast<uint8_t>(src[i]) ^ key[(start + i) % 4]));
  }
  // In place gives the same.
  std::string copy(src);
  ws::MaskCopy(reinterpret_cast<std::byte*>(copy.data()), reinterpret_cast<const std::byte*>(copy.data()),
               copy.size(), key, start);
  IW_FUZZ_CHECK(std::memcmp(copy.data(), dst.data(), copy.size()) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const bool client = (data[0] & 0x80) == 0;
  std::string_view frames(reinterpret_cast<const char*>(data) + 2, size - 2);
  checkHeaderCoding(frames);
  checkMasking(frames, data[1]);

  // The first bytes may come with the handshake, the rest from the connection.
  size_t early = std::min<size_t>(data[1], frames.size());
  ws::WebSocket sock;
  sock.role = client ? ws::Role::Client : ws::Role::Server;
  sock.buffered = std::string(frames.substr(0, early));
  auto mem = std::make_unique<fuzz::MemoryConn>(std::string(frames.substr(early)), fuzz::PieceSize(data[0]));
  sock.conn = std::move(mem);
  transport::NetConnOptions opts;
  opts.close_timeout = std::chrono::seconds(2);  // only a bound: the input has ended by then
  auto conn = transport::NetConn(base::Stop::Never(), std::move(sock), opts);

  std::string expected = referenceData(frames);
  std::string got;
  std::vector<std::byte> buf(1 + data[0] % 97);
  for (int reads = 0;; ++reads) {
    auto n = conn->Read(buf);
    if (!n) break;
    IW_FUZZ_CHECK(*n > 0 && *n <= buf.size());
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
    if (reads < 3) (void)conn->Write(std::string_view("echo"));
  }
  // A client refuses masked frames and a server unmasked ones, so less may come through, but
  // never other bytes.
  IW_FUZZ_CHECK(got.size() <= expected.size());
  IW_FUZZ_CHECK(std::string_view(expected).substr(0, got.size()) == got);
  (void)conn->Close();
  return 0;
}
