// The multiplexer's frame header: 12 bytes, all numbers unsigned and big-endian.
//   version(1) type(1) flags(2) stream id(4) length(4)
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace ironwharf::transport::mux {

inline constexpr uint8_t kProtoVersion = 0;
inline constexpr size_t kHeaderSize = 12;

enum class FrameType : uint8_t { Data = 0, WindowUpdate = 1, Ping = 2, GoAway = 3 };

inline constexpr uint16_t kFlagSYN = 0x1;
inline constexpr uint16_t kFlagACK = 0x2;
inline constexpr uint16_t kFlagFIN = 0x4;
inline constexpr uint16_t kFlagRST = 0x8;

// Reason codes of a go-away frame.
inline constexpr uint32_t kGoAwayNormal = 0;
inline constexpr uint32_t kGoAwayProtoErr = 1;
inline constexpr uint32_t kGoAwayInternalErr = 2;

// Every stream starts with this window in each direction.
inline constexpr uint32_t kInitialStreamWindow = 256 * 1024;

struct Header {
  uint8_t version = kProtoVersion;
  uint8_t type = 0;  // a FrameType, kept raw so that unknown values can be reported
  uint16_t flags = 0;
  uint32_t stream_id = 0;
  uint32_t length = 0;

  FrameType Type() const { return static_cast<FrameType>(type); }
  friend bool operator==(const Header&, const Header&) = default;
};

using HeaderBytes = std::array<std::byte, kHeaderSize>;

HeaderBytes Encode(const Header& h);
inline HeaderBytes Encode(FrameType t, uint16_t flags, uint32_t id, uint32_t length) {
  return Encode(Header{kProtoVersion, static_cast<uint8_t>(t), flags, id, length});
}
Header Decode(const std::byte* p);

// For log lines: "Vsn:0 Type:1 Flags:1 StreamID:1 Length:0".
std::string Describe(const Header& h);

// The window increment a reader grants after consuming data: the room up to max_window that
// is neither buffered nor already granted. It is sent when it reaches half a window, or with a
// pending SYN or ACK flag.
uint32_t WindowIncrement(uint32_t max_window, uint64_t buffered, uint32_t recv_window);
bool ShouldSendWindowUpdate(uint32_t increment, uint32_t max_window, uint16_t pending_flags);

}  // namespace ironwharf::transport::mux
