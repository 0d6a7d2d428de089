// A reverse proxy that behaves as an HTTP/1.1 intermediary: it forwards a rewritten copy of each
// request through a replaceable transport, drops hop-by-hop fields both ways, streams bodies in
// both directions, flushes streamed answers piece by piece and passes protocol upgrades through
// as a two-way byte stream.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/base/header.h"
#include "internal/net/http.h"

namespace ironwharf::net {

// How one request through the proxy ended.
enum class ProxyOutcome {
  kAnswered,      // the whole answer was copied to the visitor
  kFailed,        // no answer was had; the error handler wrote the visitor's answer
  kUpgraded,      // the connection was switched and both directions have ended
  kAborted,       // the answer broke off after it had begun; the visitor's connection was cut
  kCopyStopped,   // as kAborted, for a writer that cannot be cut: copying just stopped
};

struct ReverseProxy {
  // Addresses the outgoing request. `out` is a copy of `in` whose hop-by-hop fields and
  // Forwarded/X-Forwarded-* fields are already gone; `in` is the visitor's request, untouched.
  std::function<void(Request& out, const Request& in)> rewrite;
  // Sends the outgoing request. Required.
  std::shared_ptr<RoundTripper> transport;
  // Writes the visitor's answer when no answer could be had from the transport (or a protocol
  // switch failed). Nothing has been written to `w` yet. Without it the visitor gets a bare 502.
  std::function<void(ResponseWriter& w, Request& in, const Error& err)> error_handler;

  // Serves one request completely: returns once the answer has been written, or for an upgraded
  // connection once both directions have ended. When the answer breaks off midway, the visitor's
  // connection is cut (Abort) and kAborted is returned; the caller must not write anything more.
  ProxyOutcome ServeHTTP(ResponseWriter& w, Request& in) const;
};

// The fields that concern one connection only and never pass an intermediary.
inline constexpr const char* kHopByHopHeaders[] = {
    "Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization",
    "Te",         "Trailer",          "Transfer-Encoding", "Upgrade",
};

// Removes every field named in Connection, then the fields of kHopByHopHeaders.
void RemoveHopByHopHeaders(base::HeaderMap& h);

// The protocol that a message asks to switch to: the Upgrade value when Connection names
// "upgrade", else "".
std::string UpgradeType(const base::HeaderMap& h);

}  // namespace ironwharf::net
