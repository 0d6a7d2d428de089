// The byte stream over a WebSocket: every write is one binary message, reads run across message
// boundaries; control frames are handled while reading. The multiplexer runs on top of it.
#pragma once

#include <chrono>
#include <memory>

#include "internal/base/stop.h"
#include "internal/net/conn.h"
#include "internal/transport/ws_handshake.h"

namespace ironwharf::transport {

struct NetConnOptions {
  // How long Close waits for its close frame to be written, and then for the peer's answer.
  base::Duration close_timeout = std::chrono::seconds(5);
};

// Turns an established WebSocket into a byte stream. When `stop` fires the connection is closed
// at once, which ends every pending read and write. Both addresses read "websocket/unknown-addr".
// The client role masks its frames and refuses masked ones; the server role the reverse.
std::unique_ptr<net::Conn> NetConn(const base::Stop& stop, ws::WebSocket ws, NetConnOptions opts = {});

// The address that the byte stream (and every multiplexed stream on it) reports.
net::Addr WebSocketAddr();

}  // namespace ironwharf::transport
