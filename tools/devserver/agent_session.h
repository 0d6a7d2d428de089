// The agent endpoint: checks the token, takes the WebSocket upgrade, runs the multiplexer's
// server side, reads the Hello, opens the tunnels and answers with the Welcome, then keeps the
// session until the agent goes (or a fault switch ends it) and closes its tunnels.
#pragma once

#include "internal/net/http.h"
#include "tools/devserver/hub.h"

namespace ironwharf::devserver {

// The path agents connect to.
inline constexpr const char* kAgentPath = "/_ironwharf/agent";

// Serves one request on the agent endpoint; for an accepted agent, returns when its session
// has ended.
void ServeAgent(Hub& hub, net::ResponseWriter& w, net::Request& r);

}  // namespace ironwharf::devserver
