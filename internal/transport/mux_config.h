// The multiplexer's settings: the protocol's defaults, and the agent's choice (MuxConfig).
#pragma once

#include <chrono>
#include <cstdint>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/log.h"

namespace ironwharf::transport {

struct MuxSettings {
  // Streams opened by the peer and not yet accepted; also the most streams this side may have
  // opened and not yet seen acknowledged.
  int accept_backlog = 256;
  bool enable_keepalive = true;
  base::Duration keepalive_interval = std::chrono::seconds(30);
  // The longest a frame may wait to be queued and written, and the longest wait for the answer
  // to a keep-alive ping.
  base::Duration connection_write_timeout = std::chrono::seconds(10);
  uint32_t max_stream_window = 256 * 1024;
  base::Duration stream_open_timeout = std::chrono::seconds(75);
  base::Duration stream_close_timeout = std::chrono::minutes(5);
  // The multiplexer's own diagnostics, at debug level.
  base::Logger logger;
};

// The multiplexer's defaults.
MuxSettings DefaultMuxSettings();

// The agent's settings: keep-alive every 20 seconds, write timeout 15 seconds, the defaults for
// the rest, diagnostics to `logger` at debug level.
MuxSettings MuxConfig(const base::Logger& logger);

// Refuses settings the multiplexer cannot run with.
base::Error VerifyMuxSettings(const MuxSettings& s);

}  // namespace ironwharf::transport
