/*
 * Builds and checks the multiplexer's settings. DefaultMuxSettings returns the field defaults,
 * MuxConfig overrides the keep-alive interval, the write timeout and the logger, and
 * VerifyMuxSettings rejects a combination the multiplexer cannot run with.
 */
#include "internal/transport/mux_config.h"

#include <fmt/format.h>

#include "internal/transport/mux_frame.h"

namespace ironwharf::transport {

MuxSettings DefaultMuxSettings() { return MuxSettings{}; }

MuxSettings MuxConfig(const base::Logger& logger) {
  MuxSettings s = DefaultMuxSettings();
  s.keepalive_interval = std::chrono::seconds(20);
  s.connection_write_timeout = std::chrono::seconds(15);
  s.logger = logger;
  return s;
}

// Returns the first failed check, in the order written, or an empty error when all pass.
base::Error VerifyMuxSettings(const MuxSettings& s) {
  using base::Error;
  if (s.accept_backlog <= 0) return Error::New("backlog must be positive");
  // The interval is only checked while keep-alive is on, so a disabled keep-alive may carry any
  // value.
  if (s.enable_keepalive && s.keepalive_interval <= base::Duration::zero()) {
    return Error::New("keep-alive interval must be positive");
  }
  if (s.connection_write_timeout <= base::Duration::zero()) {
    return Error::New("connection write timeout must be positive");
  }
  // The maximum window may equal the initial stream window, but may not be smaller.
  if (s.max_stream_window < mux::kInitialStreamWindow) {
    return Error::New(fmt::format("MaxStreamWindowSize must be larger than {}", mux::kInitialStreamWindow));
  }
  return {};
}

}  // namespace ironwharf::transport
