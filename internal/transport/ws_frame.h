// WebSocket frame headers (RFC 6455 section 5.2): encoding, decoding and payload masking.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ironwharf::transport::ws {

enum class Opcode : uint8_t {
  Continuation = 0x0,
  Text = 0x1,
  Binary = 0x2,
  Close = 0x8,
  Ping = 0x9,
  Pong = 0xA,
};

// Close status codes used here.
inline constexpr uint16_t kCloseNormal = 1000;
inline constexpr uint16_t kCloseGoingAway = 1001;
inline constexpr uint16_t kCloseProtocolError = 1002;
inline constexpr uint16_t kCloseUnsupportedData = 1003;
inline constexpr uint16_t kCloseNoStatus = 1005;  // never on the wire: a close frame without a code

inline constexpr size_t kMaxControlPayload = 125;
inline constexpr size_t kMaxFrameHeader = 14;

struct FrameHeader {
  bool fin = true;
  uint8_t rsv = 0;  // the three reserved bits, as bits 2..0
  Opcode opcode = Opcode::Binary;
  bool masked = false;
  uint64_t length = 0;
  std::array<uint8_t, 4> mask{};
};

inline bool IsControl(Opcode op) { return (static_cast<uint8_t>(op) & 0x8) != 0; }
bool IsKnownOpcode(uint8_t op);

// Writes the header into out (at least kMaxFrameHeader bytes) and returns its size. The length
// uses the shortest form.
size_t EncodeFrameHeader(const FrameHeader& h, std::byte* out);

// Decodes a header from the start of in. nullopt when more bytes are needed; `size` gets the
// header's size. A 64-bit length with the top bit set is reported through `bad_length`.
std::optional<FrameHeader> DecodeFrameHeader(std::span<const std::byte> in, size_t& size,
                                             bool& bad_length);

// Copies n bytes from src to dst, XORing them with the mask key, where `pos` is the offset of
// src[0] within the masked payload. Works a word at a time. dst may equal src. Returns the
// offset after the last byte.
size_t MaskCopy(std::byte* dst, const std::byte* src, size_t n, const std::array<uint8_t, 4>& key,
                size_t pos);

// A close frame's payload: the status code (big-endian) followed by the reason.
std::string EncodeClosePayload(uint16_t code, std::string_view reason);
// Whether a code may be sent in a close frame (RFC 6455 section 7.4).
bool IsValidCloseCode(uint16_t code);

}  // namespace ironwharf::transport::ws
