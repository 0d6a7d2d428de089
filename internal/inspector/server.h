// The inspector's local web interface over a store: the page's files, a small JSON interface,
// and a stream of server-sent events announcing every stored exchange. Every request passes
// the guard first, which admits only requests addressed to this machine from this page.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/inspector/store.h"
#include "internal/net/http.h"

namespace ironwharf::inspector {

// The text the page sends in X-Ironwharf-Inspector on every request that changes something;
// the guard compares it byte for byte.
inline constexpr std::string_view kPageMarker = "1";
inline constexpr std::string_view kMarkerHeader = "X-Ironwharf-Inspector";

struct HandlerOptions {
  // How often an idle event stream gets a ": ping" comment.
  base::Duration ping_interval = std::chrono::seconds(20);
};

// The whole interface for a store: the guard around a router with the page's files,
// GET /api/tunnels, GET /api/requests, GET /api/requests/{id},
// POST /api/requests/{id}/replay, DELETE /api/requests and GET /api/events.
net::Handler Handler(std::shared_ptr<Store> store, HandlerOptions opts = {});

// Refuses requests whose Host is not this machine, whose Origin is another site, or that change
// something without the page marker (403, plain text); sets the page's security header fields
// on every request it lets through.
net::Handler guard(net::Handler next);

// A JSON answer: 200, application/json, no-store, the text and a line feed.
void writeJSON(net::ResponseWriter& w, std::string_view json);

// The content type for a file of the page, by its extension.
std::string_view ContentTypeFor(std::string_view path);

}  // namespace ironwharf::inspector
