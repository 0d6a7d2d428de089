/*
 * Serves the inspector's own web interface: embedded UI files, JSON views of tunnels and recorded
 * requests, replay and clear actions, and a server-sent event stream of exchange summaries.
 * Handler registers each route on one router and wraps the whole router in guard. Every request
 * therefore passes the host, Origin and marker-header checks, and gets the same response security
 * fields, before any route runs. All routes share the one Store passed in.
 */
#include "internal/inspector/server.h"

#include <fmt/format.h>

#include "internal/inspector/exchange_json.h"
#include "internal/inspector/host_check.h"
#include "internal/inspector/ui_files.h"
#include "internal/net/router.h"

namespace ironwharf::inspector {

namespace {

constexpr std::string_view kNoSuchRequest = "no such request; it may have been dropped to make room";

void serveFile(net::ResponseWriter& w, net::Request& r) {
  std::string path = r.url.path();  // decoded
  if (path == "/") path = "/index.html";
  // The path must start with "/", which is dropped for the lookup. Any other path, or a name not
  // among the embedded files, gets the router's not-found answer.
  const EmbeddedFile* file = path.starts_with("/") ? FindUIFile(std::string_view(path).substr(1)) : nullptr;
  if (!file) {
    net::NotFound(w, r);
    return;
  }
  w.Header().Set("Content-Type", ContentTypeFor(file->path));
  w.WriteHeader(200);
  (void)w.Write(file->data());
}

void serveEvents(const std::shared_ptr<Store>& store, base::Duration ping, net::ResponseWriter& w,
                 net::Request& r) {
  // The subscription is cancelled on every return path by the destructor of CancelOnExit.
  Subscription sub = store->Subscribe();
  struct CancelOnExit {
    Subscription& sub;
    ~CancelOnExit() { sub.cancel(); }
  } cancel_on_exit{sub};

  w.Header().Set("Content-Type", "text/event-stream");
  w.Header().Set("Cache-Control", "no-cache");
  w.WriteHeader(200);
  // A HEAD request gets the event-stream head but no stream.
  if (r.method == "HEAD") return;
  // Each piece is flushed at once so the client gets it without waiting for more. A failed write
  // or flush ends the stream.
  auto send = [&](std::string_view text) { return w.Write(text).has_value() && !net::Flush(w); };
  if (!send(": connected\n\n")) return;

  base::TimePoint next_ping = base::Now() + ping;
  for (;;) {
    // Pop waits until a summary arrives, the request is stopped, or next_ping passes.
    std::optional<Summary> s = sub.queue->Pop(r.stop, next_ping);
    if (r.stop.Stopped()) return;
    std::string text;
    if (s) {
      text = "event: exchange\ndata: " + ToJSON(*s) + "\n\n";
    } else {
      base::TimePoint now = base::Now();
      // Pop came back empty before the ping was due, so the loop waits again.
      if (now < next_ping) continue;
      // Ticks that could not be delivered in time are dropped, not sent in a burst.
      while (next_ping <= now) next_ping += ping;
      // With a 10 s ping due at t=10 and a wake-up at t=35, next_ping steps to 40 and one ping is
      // sent.
      text = ": ping\n\n";
    }
    if (!send(text)) return;
  }
}

void serveReplay(const std::shared_ptr<Store>& store, net::ResponseWriter& w, net::Request& r) {
  auto ex = store->Get(r.PathValue("id"));
  if (!ex) return net::WriteError(w, kNoSuchRequest, 404);
  // Upgraded exchanges and those with a truncated request body are refused with 409 before Replay
  // is tried.
  if (ex->upgraded) return net::WriteError(w, "a WebSocket connection cannot be replayed", 409);
  if (ex->request_body.truncated) {
    return net::WriteError(
        w,
        fmt::format("the request body was larger than the {} KiB kept, so it cannot be replayed exactly",
                    kBodyCap / 1024),
        409);
  }
  // A refusal from Replay is passed back as 409; success answers 202 with no body.
  if (base::Error err = store->Replay(ex)) return net::WriteError(w, err.Text(), 409);
  w.WriteHeader(202);
}

}  // namespace

// Matching is by suffix only, in this order, and unknown extensions get application/octet-stream.
std::string_view ContentTypeFor(std::string_view path) {
  auto ends = [&](std::string_view ext) { return path.ends_with(ext); };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".js")) return "text/javascript; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".woff2")) return "font/woff2";
  if (ends(".txt")) return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

// Each JSON answer is marked no-store so it is kept out of caches, and it ends with a newline.
void writeJSON(net::ResponseWriter& w, std::string_view json) {
  w.Header().Set("Content-Type", "application/json");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  std::string body(json);
  body += '\n';
  (void)w.Write(body);
}

net::Handler guard(net::Handler next) {
  return [next = std::move(next)](net::ResponseWriter& w, net::Request& r) {
    // A request whose Host is not a loopback name is refused before anything else.
    if (!loopbackHost(r.host)) {
      return net::WriteError(w, "the inspector only answers on 127.0.0.1 or localhost", 403);
    }
    std::string origin = r.header.Get("Origin");
    // An Origin field, when present, must match the Host; a request without Origin passes this
    // check.
    if (!origin.empty() && !originMatchesHost(origin, r.host)) {
      return net::WriteError(w, "requests from other sites are refused", 403);
    }
    // Every method other than GET and HEAD must carry the marker header with the page's marker
    // value.
    if (r.method != "GET" && r.method != "HEAD" && r.header.Get(kMarkerHeader) != kPageMarker) {
      return net::WriteError(w, "missing X-Ironwharf-Inspector header", 403);
    }
    // These fields are set before next runs, so they reach every answer the routes write,
    // not-found answers included.
    base::HeaderMap& h = w.Header();
    h.Set("X-Content-Type-Options", "nosniff");
    h.Set("X-Frame-Options", "DENY");
    h.Set("Referrer-Policy", "no-referrer");
    h.Set("Content-Security-Policy",
          "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
          "frame-ancestors 'none'");
    next(w, r);
  };
}

net::Handler Handler(std::shared_ptr<Store> store, HandlerOptions opts) {
  // A zero or negative ping interval falls back to the default from HandlerOptions.
  if (opts.ping_interval <= base::Duration::zero()) opts.ping_interval = HandlerOptions().ping_interval;
  auto router = std::make_shared<net::Router>();
  // The patterns are fixed and distinct, so registering them cannot fail.
  (void)router->Handle("GET /", serveFile);
  (void)router->Handle("GET /api/tunnels", [store](net::ResponseWriter& w, net::Request&) {
    writeJSON(w, ToJSON(store->Tunnels()));
  });
  (void)router->Handle("GET /api/requests", [store](net::ResponseWriter& w, net::Request&) {
    writeJSON(w, ToJSON(store->List()));
  });
  (void)router->Handle("GET /api/requests/{id}", [store](net::ResponseWriter& w, net::Request& r) {
    auto ex = store->Get(r.PathValue("id"));
    if (!ex) return net::WriteError(w, kNoSuchRequest, 404);
    writeJSON(w, ToJSON(*ex));
  });
  (void)router->Handle("POST /api/requests/{id}/replay", [store](net::ResponseWriter& w, net::Request& r) {
    serveReplay(store, w, r);
  });
  (void)router->Handle("DELETE /api/requests", [store](net::ResponseWriter& w, net::Request&) {
    store->Clear();
    // Clearing answers 204 with no body.
    w.WriteHeader(204);
  });
  (void)router->Handle("GET /api/events", [store, ping = opts.ping_interval](net::ResponseWriter& w,
                                                                              net::Request& r) {
    serveEvents(store, ping, w, r);
  });
  return guard([router](net::ResponseWriter& w, net::Request& r) { router->Serve(w, r); });
}

}  // namespace ironwharf::inspector
