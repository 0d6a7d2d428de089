// Fuzz target: a whole multiplexer session, client or server side, whose peer is the fuzz input.
// The session opens a stream of its own, accepts what the input opens, writes a little on every
// stream, and once the input has ended reads whatever each stream kept. Checked: no stream
// yields more bytes than the input sent it in data frames, and everything the session wrote is
// a sequence of well-formed frames.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "fuzz/memory_conn.h"
#include "internal/transport/mux_config.h"
#include "internal/transport/mux_frame.h"
#include "internal/transport/mux_session.h"

namespace {

using namespace ironwharf;
namespace mux = transport::mux;

// Data bytes per stream ID in a run of frames, up to the first frame that is cut off or of an
// unknown type (the session stops reading there).
std::map<uint32_t, uint64_t> dataPerStream(std::string_view in) {
  std::map<uint32_t, uint64_t> sent;
  size_t pos = 0;
  while (in.size() - pos >= mux::kHeaderSize) {
    mux::Header h = mux::Decode(reinterpret_cast<const std::byte*>(in.data() + pos));
    pos += mux::kHeaderSize;
    if (h.type > static_cast<uint8_t>(mux::FrameType::GoAway)) break;
    if (h.Type() != mux::FrameType::Data) continue;
    size_t n = std::min<size_t>(h.length, in.size() - pos);
    sent[h.stream_id] += n;
    pos += n;
  }
  return sent;
}

// Whether out is a run of frames this side may send (a cut-off tail is allowed: the session
// may have been closed in the middle of a write).
bool wellFormed(std::string_view out) {
  size_t pos = 0;
  while (out.size() - pos >= mux::kHeaderSize) {
    mux::Header h = mux::Decode(reinterpret_cast<const std::byte*>(out.data() + pos));
    pos += mux::kHeaderSize;
    if (h.version != mux::kProtoVersion) return false;
    if (h.type > static_cast<uint8_t>(mux::FrameType::GoAway)) return false;
    if (h.Type() == mux::FrameType::Data) pos += std::min<size_t>(h.length, out.size() - pos);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool client = (data[0] & 0x80) == 0;
  std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto conn = std::make_unique<fuzz::MemoryConn>(input, fuzz::PieceSize(data[0]), 1 << 22);
  auto state = conn->State();

  transport::MuxSettings settings = transport::DefaultMuxSettings();
  settings.accept_backlog = 8;
  settings.enable_keepalive = false;
  auto session = client ? mux::Session::Client(std::move(conn), settings)
                        : mux::Session::Server(std::move(conn), settings);
  IW_FUZZ_CHECK(session.has_value());

  std::vector<std::unique_ptr<mux::Stream>> streams;
  if (auto own = (*session)->Open()) streams.push_back(std::move(*own));
  for (;;) {
    auto s = (*session)->Accept();
    if (!s) break;
    streams.push_back(std::move(*s));
  }
  // Accept fails only once the session has ended.
  IW_FUZZ_CHECK((*session)->IsClosed());

  std::map<uint32_t, uint64_t> sent = dataPerStream(input);
  std::vector<std::byte> buf(4096);
  for (auto& s : streams) {
    (void)s->Write(std::string_view("reply"));
    uint64_t got = 0;
    for (;;) {
      auto n = s->Read(buf);
      if (!n) break;
      IW_FUZZ_CHECK(*n > 0);
      got += *n;
    }
    IW_FUZZ_CHECK(got <= sent[s->ID()]);
    (void)s->Close();
  }
  streams.clear();
  (void)(*session)->Close();
  IW_FUZZ_CHECK(wellFormed(state->Written()));
  return 0;
}
