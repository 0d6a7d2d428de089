/*
 * Encodes and decodes the RFC 6455 frame header, masks payloads, and builds and checks close
 * payloads. EncodeFrameHeader and DecodeFrameHeader share one byte layout: a FIN/RSV/opcode byte,
 * then a mask bit with a 7-bit length, then an optional 2- or 8-byte big-endian length, then an
 * optional 4-byte mask key. MaskCopy returns its new position in the payload, so one payload can
 * be unmasked over several calls.
 */
#include "internal/transport/ws_frame.h"

#include <cstring>

namespace ironwharf::transport::ws {

// 0x0–0x2 are the data opcodes and 0x8–0xA the control ones. 0x3–0x7 and 0xB–0xF are reserved, so
// a caller can reject them before casting to Opcode.
bool IsKnownOpcode(uint8_t op) {
  return op <= 0x2 || (op >= 0x8 && op <= 0xA);
}

size_t EncodeFrameHeader(const FrameHeader& h, std::byte* out) {
  auto* p = reinterpret_cast<uint8_t*>(out);
  // rsv is cut to three bits and shifted into bits 6..4. An out-of-range value therefore cannot
  // spill into FIN or the opcode.
  p[0] = static_cast<uint8_t>((h.fin ? 0x80 : 0) | ((h.rsv & 0x7) << 4) |
                              (static_cast<uint8_t>(h.opcode) & 0x0F));
  uint8_t mask_bit = h.masked ? 0x80 : 0;
  size_t n;
  // The shortest form is chosen. 125 fits the 7-bit field; 200 becomes 126 followed by 0x00 0xC8
  // (4 bytes); 70000 becomes 127 followed by eight bytes (10 bytes). A mask adds 4, so the most is
  // 14.
  if (h.length < 126) {
    p[1] = static_cast<uint8_t>(mask_bit | h.length);
    n = 2;
  } else if (h.length <= 0xFFFF) {
    p[1] = mask_bit | 126;
    p[2] = static_cast<uint8_t>(h.length >> 8);
    p[3] = static_cast<uint8_t>(h.length);
    n = 4;
  } else {
    p[1] = mask_bit | 127;
    for (int i = 0; i < 8; ++i) p[2 + i] = static_cast<uint8_t>(h.length >> (56 - 8 * i));
    n = 10;
  }
  if (h.masked) {
    std::memcpy(p + n, h.mask.data(), 4);
    n += 4;
  }
  return n;
}

std::optional<FrameHeader> DecodeFrameHeader(std::span<const std::byte> in, size_t& size,
                                             bool& bad_length) {
  bad_length = false;
  if (in.size() < 2) return std::nullopt;
  auto* p = reinterpret_cast<const uint8_t*>(in.data());
  FrameHeader h;
  h.fin = (p[0] & 0x80) != 0;
  h.rsv = (p[0] >> 4) & 0x7;
  h.opcode = static_cast<Opcode>(p[0] & 0x0F);
  h.masked = (p[1] & 0x80) != 0;
  uint8_t len7 = p[1] & 0x7F;
  // The first two bytes fix the whole header size, so one check decides whether enough bytes have
  // arrived. For example, 126 with the mask bit set needs 2+2+4=8 bytes.
  size_t need = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + (h.masked ? 4 : 0);
  if (in.size() < need) return std::nullopt;
  size_t pos = 2;
  if (len7 == 126) {
    h.length = (uint64_t{p[2]} << 8) | p[3];
    pos = 4;
  } else if (len7 == 127) {
    h.length = 0;
    for (int i = 0; i < 8; ++i) h.length = (h.length << 8) | p[2 + i];
    if (h.length >> 63) bad_length = true;
    pos = 10;
  } else {
    h.length = len7;
  }
  if (h.masked) std::memcpy(h.mask.data(), p + pos, 4);
  size = need;
  return h;
}

size_t MaskCopy(std::byte* dst, const std::byte* src, size_t n, const std::array<uint8_t, 4>& key,
                size_t pos) {
  // The key rotated so that its first byte applies to src[0].
  uint8_t k[8];
  // The eight bytes are two copies of the key, started at pos mod 4; pos 5 gives key[1] key[2]
  // key[3] key[0] twice. memcpy keeps byte order, so the 64-bit XOR lines up on any endianness.
  for (int i = 0; i < 8; ++i) k[i] = key[(pos + i) & 3];
  uint64_t word;
  std::memcpy(&word, k, 8);
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    uint64_t a, b, c, d;
    std::memcpy(&a, src + i, 8);
    std::memcpy(&b, src + i + 8, 8);
    std::memcpy(&c, src + i + 16, 8);
    std::memcpy(&d, src + i + 24, 8);
    a ^= word;
    b ^= word;
    c ^= word;
    d ^= word;
    std::memcpy(dst + i, &a, 8);
    std::memcpy(dst + i + 8, &b, 8);
    std::memcpy(dst + i + 16, &c, 8);
    std::memcpy(dst + i + 24, &d, 8);
  }
  for (; i + 8 <= n; i += 8) {
    uint64_t a;
    std::memcpy(&a, src + i, 8);
    a ^= word;
    std::memcpy(dst + i, &a, 8);
  }
  // i is a multiple of 8 when this loop starts, so k[i & 7] is the same byte as key[(pos + i) &
  // 3].
  for (; i < n; ++i) dst[i] = src[i] ^ static_cast<std::byte>(k[i & 7]);
  return pos + n;
}

std::string EncodeClosePayload(uint16_t code, std::string_view reason) {
  std::string out;
  out.reserve(2 + reason.size());
  out.push_back(static_cast<char>(code >> 8));
  out.push_back(static_cast<char>(code & 0xFF));
  out.append(reason);
  return out;
}

bool IsValidCloseCode(uint16_t code) {
  if (code >= 3000 && code <= 4999) return true;
  switch (code) {
    case 1000: case 1001: case 1002: case 1003: case 1007: case 1008: case 1009: case 1010:
    case 1011: case 1012: case 1013: case 1014:
      return true;
    default:
      return false;
  }
}

}  // namespace ironwharf::transport::ws
