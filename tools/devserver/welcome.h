// From an agent's Hello to the tunnels it gets: the checks on each requested tunnel, and the
// entries of the Welcome that describe the opened ones.
#pragma once

#include <vector>

#include "internal/base/error.h"
#include "internal/proto/messages.h"
#include "tools/devserver/options.h"
#include "tools/devserver/registry.h"

namespace ironwharf::devserver {

// The protocol version this server speaks, and the most tunnels one agent may open.
inline constexpr int64_t kProtocolVersion = 1;
inline constexpr size_t kMaxTunnels = 10;

// What each requested tunnel asks of the registry. The error's text becomes the welcome's
// error ("tunnel \"web\": invalid subdomain \"-x\"" and the like).
base::Result<std::vector<Want>> WantsOf(const proto::Hello& hello, const Options& opts);

// The logging that the request asks for: "off" (no_log wins), "bodies" or "requests".
std::string LoggingOf(const proto::TunnelRequest& req);

proto::TunnelInfo InfoOf(const Tunnel& t);

}  // namespace ironwharf::devserver
