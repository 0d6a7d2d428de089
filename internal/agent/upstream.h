// The upstream proxy of a tunnel: a reverse proxy with a connection pool of its own that
// addresses every request to the tunnel's local service (path and query joined, Host by the
// tunnel's flag, forwarding fields as the tunnel server set them), optionally behind the
// development-server layers, and that answers with the LocalServiceDown page when the service
// does not answer. Also the status recorder that the serving layer wraps around the visitor's
// response writer.
#pragma once

#include <memory>

#include "internal/agent/devserver.h"
#include "internal/agent/records.h"
#include "internal/base/clock.h"
#include "internal/net/http.h"
#include "internal/net/reverse_proxy.h"

namespace ironwharf::agent {

// Records what was written through it: the last status code, and the error that the upstream
// proxy's error handler stored when the request could not be proxied.
class statusWriter final : public net::ResponseWriter {
 public:
  explicit statusWriter(net::ResponseWriter& w) : w_(&w) {}
  base::HeaderMap& Header() override { return w_->Header(); }
  void WriteHeader(int code) override;
  base::Result<size_t> Write(std::span<const std::byte> data) override;
  using net::ResponseWriter::Write;
  net::ResponseWriter* Unwrap() override { return w_; }

  int status = 0;   // 0 until a header or body was written
  base::Error err;  // why the request could not be proxied

 private:
  net::ResponseWriter* w_;
};

// How a tunnel starts out with the Host of its requests, from its host-header mode ("",
// "preserve", "rewrite") and whether its upstream is this machine.
struct hostHandling {
  bool rewrite_host = false;     // the starting value of the tunnel's rewrite_host
  bool host_fallback = false;    // the host fallback is installed (a host-switch callback is made)
  bool origin_adoption = false;  // the Next.js origin layer is installed (an origin callback is made)
  friend bool operator==(const hostHandling&, const hostHandling&) = default;
};
hostHandling hostHandlingFor(const Tunnel& t);

// The settings of a tunnel's connection pool.
inline constexpr base::Duration kUpstreamConnectTimeout = std::chrono::seconds(5);
inline constexpr int kUpstreamMaxIdlePerHost = 32;
inline constexpr base::Duration kUpstreamIdleTimeout = std::chrono::seconds(60);

// A connection transport of its own for one tunnel: 5 s to connect, any certificate accepted
// from an https service, 32 idle connections per host kept for 60 s, no compression of its own,
// no outbound proxy.
std::shared_ptr<net::RoundTripper> newUpstreamTransport();

// The tunnel's reverse proxy. The host fallback is put in front of the connection transport when
// `switched` is given, the Next.js origin layer when `adopted` is given. `t` must outlive the
// proxy (the tunnel record owns it).
std::shared_ptr<net::ReverseProxy> newUpstreamProxy(tunnel& t, HostCallback switched, HostCallback adopted);
// The same over a given connection transport.
std::shared_ptr<net::ReverseProxy> newUpstreamProxy(tunnel& t, HostCallback switched, HostCallback adopted,
                                                    std::shared_ptr<net::RoundTripper> transport);

// Addresses the outgoing request `out` to the tunnel's upstream (the request rewrite).
void rewriteUpstream(const tunnel& t, net::Request& out, const net::Request& in);

}  // namespace ironwharf::agent
