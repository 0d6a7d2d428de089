/*
 * Frames payloads on a connection as a 4-byte big-endian length followed by the payload bytes, and
 * reads such frames back. Both directions reject a length above kMaxFramePayload with the same
 * error text. An error while reading the prefix is returned as ReadFull gives it, while an end of
 * stream during the payload becomes UnexpectedEnd.
 */
#include "internal/proto/frame.h"

#include <array>
#include <cstring>

#include <fmt/format.h>

namespace ironwharf::proto {

using base::Error;

Error FrameTooLargeError(uint64_t size) {
  return Error::New(fmt::format("proto: frame of {} bytes exceeds the {} byte limit", size, kMaxFramePayload));
}

Error WritePayload(net::Conn& w, std::string_view payload) {
  if (payload.size() > kMaxFramePayload) return FrameTooLargeError(payload.size());
  auto n = static_cast<uint32_t>(payload.size());
  std::string frame(4 + payload.size(), '\0');
  // Big-endian prefix: a 300-byte payload gives the bytes 00 00 01 2C.
  frame[0] = static_cast<char>(n >> 24);
  frame[1] = static_cast<char>(n >> 16);
  frame[2] = static_cast<char>(n >> 8);
  frame[3] = static_cast<char>(n);
  std::memcpy(frame.data() + 4, payload.data(), payload.size());
  // Prefix and payload are built into one buffer so that they go out in a single Write call.
  auto written = w.Write(std::as_bytes(std::span(frame.data(), frame.size())));
  if (!written) return written.error();
  return {};
}

base::Result<std::string> ReadPayload(net::Conn& r) {
  std::array<std::byte, 4> prefix;
  if (Error e = net::ReadFull(r, prefix)) return base::Fail(e);
  uint32_t n = (std::to_integer<uint32_t>(prefix[0]) << 24) | (std::to_integer<uint32_t>(prefix[1]) << 16) |
               (std::to_integer<uint32_t>(prefix[2]) << 8) | std::to_integer<uint32_t>(prefix[3]);
  // The limit is checked before the payload string is sized, so a huge prefix never sets the
  // allocation size.
  if (n > kMaxFramePayload) return base::Fail(FrameTooLargeError(n));
  std::string payload(n, '\0');
  // An empty frame needs no further read.
  if (n == 0) return payload;
  if (Error e = net::ReadFull(r, std::as_writable_bytes(std::span(payload.data(), payload.size())))) {
    // The prefix has been read, so even an end before the first payload byte cuts a frame.
    if (e.Is(base::Kind::EndOfData)) return base::Fail(Error::UnexpectedEnd());
    return base::Fail(e);
  }
  return payload;
}

}  // namespace ironwharf::proto
