// Fuzz target: control frames read from a stream (ReadPayload/ReadFrame) and the decoding of
// every message type. The frames are also cut out of the input by hand, and the reader must
// agree with that on every payload and on how the stream ends. A decoded message must survive
// encoding and decoding again unchanged.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "fuzz/memory_conn.h"
#include "internal/proto/frame.h"
#include "internal/proto/json.h"
#include "internal/proto/messages.h"

namespace {

using namespace ironwharf;

template <class T>
void decodeAndRoundTrip(std::string_view payload) {
  T value;
  if (base::Error err = proto::Decode(payload, value)) {
    IW_FUZZ_CHECK(value == T{});  // left as it was
    return;
  }
  std::string again = proto::Encode(value);
  T second;
  IW_FUZZ_CHECK(!proto::Decode(again, second));
  IW_FUZZ_CHECK(second == value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  fuzz::MemoryConn conn(input, fuzz::PieceSize(data[0]));

  size_t pos = 0;  // where the next frame starts in the input
  for (;;) {
    auto payload = proto::ReadPayload(conn);
    size_t left = input.size() - pos;
    if (left == 0) {
      IW_FUZZ_CHECK(!payload && payload.error().Is(base::Kind::EndOfData) &&
                    !payload.error().Is(base::Kind::UnexpectedEnd));
      break;
    }
    if (left < 4) {
      IW_FUZZ_CHECK(!payload && payload.error().Is(base::Kind::UnexpectedEnd));
      break;
    }
    uint32_t n = (uint32_t(uint8_t(input[pos])) << 24) | (uint32_t(uint8_t(input[pos + 1])) << 16) |
                 (uint32_t(uint8_t(input[pos + 2])) << 8) | uint32_t(uint8_t(input[pos + 3]));
    if (n > proto::kMaxFramePayload) {
      IW_FUZZ_CHECK(!payload && !payload.error().Is(base::Kind::EndOfData) &&
                    payload.error().Text() == proto::FrameTooLargeError(n).Text());
      break;
    }
    if (left - 4 < n) {
      IW_FUZZ_CHECK(!payload && payload.error().Is(base::Kind::UnexpectedEnd));
      break;
    }
    IW_FUZZ_CHECK(payload && *payload == std::string_view(input).substr(pos + 4, n));
    pos += 4 + n;

    decodeAndRoundTrip<proto::Hello>(*payload);
    decodeAndRoundTrip<proto::Welcome>(*payload);
    decodeAndRoundTrip<proto::Message>(*payload);
    decodeAndRoundTrip<proto::StreamHeader>(*payload);
  }
  return 0;
}
