// Tunnel targets from the command line and their validation: a target argument split into an
// optional name and the target text, the one check of a tunnel's settings (shared with the
// project file), and the list of tunnels of the http command.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/agent/records.h"
#include "internal/base/error.h"

namespace ironwharf::cli {

// At most this many tunnels in one run.
inline constexpr size_t kMaxTunnels = 10;

// The settings of one tunnel besides its name and target. For the http command the flags give
// them to every target alike, except the subdomain and the hostname, which name one tunnel.
struct TunnelOptions {
  std::string subdomain;
  std::string hostname;
  std::string domain;
  std::vector<std::string> auth;   // "name:password" entries, in order
  std::vector<std::string> allow;  // address, network or named-network entries, in order
  bool log_bodies = false;
  bool no_log = false;
  std::string host_header;  // "", "preserve" or "rewrite"
};

// "NAME=TARGET" gives the lower-cased name (surrounding white space removed) and the target as
// written; an argument without "=" gives an empty name and the whole argument. The name must
// be a tunnel name, the target must not be blank.
base::Result<std::pair<std::string, std::string>> splitTarget(std::string_view arg);

// Validates one tunnel and fills its record. Every message begins with the tunnel's name.
base::Result<agent::Tunnel> makeTunnel(std::string_view name, std::string_view target, const TunnelOptions& opts);

// The tunnels of the http command's targets, in target order. A target without a name becomes
// "tunnel-N" (N its position from 1) with opts.subdomain as its subdomain; a named target asks
// for its name as the subdomain.
base::Result<std::vector<agent::Tunnel>> buildHTTPTunnels(std::span<const std::string> targets, const TunnelOptions& opts);

}  // namespace ironwharf::cli
