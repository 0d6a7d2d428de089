/*
 * Packs and unpacks the 12-byte frame header, most significant byte first, and formats it for
 * logs. It also works out the flow-control window increment a reader grants, and whether that
 * increment is worth sending yet.
 */
#include "internal/transport/mux_frame.h"

#include <fmt/format.h>

namespace ironwharf::transport::mux {

HeaderBytes Encode(const Header& h) {
  HeaderBytes b;
  // Writes the low n bytes of v, highest first: put(4, 0x0102, 4) stores 00 00 01 02 at b[4..7].
  auto put = [&](size_t at, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b[at + i] = static_cast<std::byte>(v >> (8 * (n - 1 - i)));
  };
  b[0] = static_cast<std::byte>(h.version);
  b[1] = static_cast<std::byte>(h.type);
  put(2, h.flags, 2);
  put(4, h.stream_id, 4);
  put(8, h.length, 4);
  return b;
}

Header Decode(const std::byte* p) {
  auto get = [&](size_t at, int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<uint8_t>(p[at + i]);
    return v;
  };
  Header h;
  h.version = static_cast<uint8_t>(p[0]);
  h.type = static_cast<uint8_t>(p[1]);
  h.flags = static_cast<uint16_t>(get(2, 2));
  h.stream_id = get(4, 4);
  h.length = get(8, 4);
  return h;
}

std::string Describe(const Header& h) {
  return fmt::format("Vsn:{} Type:{} Flags:{} StreamID:{} Length:{}", h.version, h.type, h.flags,
                     h.stream_id, h.length);
}

uint32_t WindowIncrement(uint32_t max_window, uint64_t buffered, uint32_t recv_window) {
  uint64_t used = buffered + recv_window;
  // Example: max 262144, with 100000 buffered and 150000 still granted, gives 12144. Once used
  // reaches max, it grants 0 instead of wrapping.
  return used >= max_window ? 0 : static_cast<uint32_t>(max_window - used);
}

bool ShouldSendWindowUpdate(uint32_t increment, uint32_t max_window, uint16_t pending_flags) {
  return increment >= max_window / 2 || (pending_flags & (kFlagSYN | kFlagACK)) != 0;
}

}  // namespace ironwharf::transport::mux
