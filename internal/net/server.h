// The HTTP/1.x server: serves a handler on any listener, one thread per connection, with
// keep-alive, streamed request bodies, a head size cap, a header time limit and connection
// take-over. Close ends the listeners and every connection and joins every thread.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/net/conn.h"
#include "internal/net/http.h"

namespace ironwharf::net {

class Server {
 public:
  Server();
  explicit Server(Handler handler);
  ~Server();  // closes
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Settings, read when a connection starts; set them before Serve.
  Handler handler;
  // Called once per connection; every request of the connection carries the value in conn_value.
  std::function<std::any(Conn&)> conn_context;
  // The time allowed for reading a request head, counted from the connection's start for the
  // first request and from the first byte of each later one. Zero: no limit.
  base::Duration header_timeout{};
  // Lines about faults of handlers and connections ("http: superfluous response.WriteHeader
  // call"); discarded when not set. Called from connection threads, possibly at once.
  std::function<void(std::string_view)> error_log;
  // The largest request head accepted; a larger one is answered 431.
  size_t max_header_bytes = 1 << 20;

  // Accepts connections until the listener fails or the server is closed; gives
  // "http: Server closed" (Closed) after Close. The listener must outlive the call.
  Error Serve(Listener& listener);
  // Closes every listener that Serve runs on and every open connection (also one that a
  // handler has taken over, while that handler runs), fires the requests' stop signals, and
  // waits for every connection thread to end. Idempotent.
  Error Close();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// "http: Server closed"
Error ServerClosedError();

}  // namespace ironwharf::net
