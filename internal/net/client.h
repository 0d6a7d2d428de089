// The HTTP client: a transport with a pool of kept-alive connections per host (plain TCP or TLS
// with certificate checks), streamed bodies, cancellation by the request's stop signal and
// 101 answers with the upgraded connection; and a client that follows redirects.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/base/clock.h"
#include "internal/base/stop.h"
#include "internal/net/http.h"

namespace ironwharf::net {

struct TransportOptions {
  base::Duration connect_timeout = std::chrono::seconds(30);
  base::Duration tls_handshake_timeout = std::chrono::seconds(10);
  // TLS: check the server's certificate and name against the system's trust store (and
  // ca_file), unless switched off.
  bool insecure_skip_verify = false;
  std::string ca_file;
  // Idle connections kept per scheme, host and port; more are closed. Zero keeps none.
  int max_idle_per_host = 2;
  // An idle connection unused for this long is closed.
  base::Duration idle_timeout = std::chrono::seconds(90);
  // Time allowed from the end of the request's head until the answer's head; zero: no limit.
  base::Duration response_header_timeout{};
  // Replaces the TCP dial (host, port, stop) when set.
  std::function<Result<std::unique_ptr<Conn>>(const std::string& host, const std::string& port,
                                              const base::Stop& stop)>
      dial;
};

// Sends requests to http and https URLs (ws and wss count as http and https). It never asks for
// compression on its own and never decodes a body: the bytes pass as the server sent them. No
// User-Agent is added. Safe for use from many threads at once.
class Transport final : public RoundTripper {
 public:
  explicit Transport(TransportOptions opts = {});
  ~Transport() override;  // Close
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // The request's url must be absolute. The answer's body must be read to its end or closed;
  // a body read to its end gives its connection back to the pool. The request's stop signal
  // cancels the exchange at any point, also while the body is being read. A request that fails
  // on a kept-alive connection before any answer arrived is sent once more on a new connection
  // when that is safe (no body, and an idempotent method).
  Result<Response> RoundTrip(Request& req) override;

  // Closes the idle connections; connections in use are not affected.
  void CloseIdleConnections();
  // Closes the idle connections and stops the thread that expires them. Answers still being
  // read keep working; their connections are closed when they end.
  void Close();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The shared transport with the default settings.
std::shared_ptr<Transport> DefaultTransport();

// A client that follows redirects, for downloads and the WebSocket handshake.
struct Client {
  std::shared_ptr<RoundTripper> transport;  // empty: DefaultTransport()
  int max_redirects = 10;
  // A limit for the whole exchange including the reading of the body (not of an upgraded
  // connection); zero: none.
  base::Duration timeout{};

  // Sends the request and follows redirects (301, 302, 303 as GET without a body; 307 and 308
  // with the same method, when the request has no body). Credentials (Authorization, Cookie)
  // follow a redirect only to the same host or one below it. Errors read
  // `Get "http://host/path": cause`; more than max_redirects redirects fail with
  // "stopped after 10 redirects".
  Result<Response> Do(Request& req) const;
  Result<Response> Get(std::string_view url, const base::Stop& stop) const;
};

}  // namespace ironwharf::net
