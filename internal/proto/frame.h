// Frames: a 4-byte big-endian payload length, then that many bytes of JSON. WriteFrame and
// ReadFrame move one message over any byte stream; they never close the stream, set deadlines
// or retry.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/net/conn.h"
#include "internal/proto/json.h"

namespace ironwharf::proto {

// The largest payload, for writing and reading alike (65540 bytes with the prefix).
inline constexpr size_t kMaxFramePayload = 65536;

// "proto: frame of %d bytes exceeds the %d byte limit"
base::Error FrameTooLargeError(uint64_t size);

// Writes the payload as one frame, prefix and payload in a single write call. A payload over
// the limit is refused before anything is written.
base::Error WritePayload(net::Conn& w, std::string_view payload);
// Reads one frame's payload. A stream that ends before the first byte gives the stream's own
// end-of-data error; one that ends inside the frame gives an unexpected-end error. A length
// over the limit fails without reading the payload.
base::Result<std::string> ReadPayload(net::Conn& r);

// Writes value (any message record) as one frame.
template <class T>
base::Error WriteFrame(net::Conn& w, const T& value) {
  return WritePayload(w, Encode(value));
}

// Reads one frame and decodes it into destination (left as it was on failure).
template <class T>
base::Error ReadFrame(net::Conn& r, T& destination) {
  auto payload = ReadPayload(r);
  if (!payload) return payload.error();
  return Decode(*payload, destination);
}

}  // namespace ironwharf::proto
