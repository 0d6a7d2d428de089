// The client side of the WebSocket upgrade: dials ws/wss (or http/https) URLs, follows
// redirects, sends the upgrade request and checks the answer.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/header.h"
#include "internal/base/stop.h"
#include "internal/transport/ws_handshake.h"

namespace ironwharf::transport::ws {

struct DialOptions {
  // Fields of the caller's own, sent with every request of the dial (Authorization, User-Agent).
  base::HeaderMap header;
  // TLS for wss/https: certificate and host name are verified unless insecure_skip_verify.
  std::string ca_file;
  bool insecure_skip_verify = false;
  // An overall limit of the HTTP client; it bounds the dial only. Zero: none.
  base::Duration timeout{};
};

inline constexpr int kMaxRedirects = 10;

// Dials the URL and performs the opening handshake. The dial ends when `stop` fires. Every
// failure reads "failed to WebSocket dial: ..."; when the server answered, the answer is
// attached to the error as a ResponseHead detail (so callers can tell 401 from 404).
base::Result<WebSocket> Dial(const base::Stop& stop, std::string_view url, const DialOptions& opts);

}  // namespace ironwharf::transport::ws
