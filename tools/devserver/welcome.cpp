/*
 * Turns an agent's Hello into one Want per requested tunnel, and an opened Tunnel into the
 * TunnelInfo that describes it. WantsOf checks the version and tunnel count, then each request in
 * order, and fails the whole Hello at the first bad one.
 */
#include "tools/devserver/welcome.h"

#include <set>

#include <fmt/format.h>

#include "internal/base/format.h"
#include "internal/base/header.h"
#include "tools/devserver/credentials.h"
#include "tools/devserver/rules.h"

namespace ironwharf::devserver {

using base::Error;
using base::Fail;
using base::Quote;

// no_log is checked first, so a request with both flags set logs "off".
std::string LoggingOf(const proto::TunnelRequest& req) {
  if (req.no_log) return "off";
  if (req.log_bodies) return "bodies";
  return "requests";
}

base::Result<std::vector<Want>> WantsOf(const proto::Hello& hello, const Options& opts) {
  if (hello.version != kProtocolVersion) {
    return Fail(Error::New(fmt::format("unsupported protocol version {}; this server speaks version {}",
                                       hello.version, kProtocolVersion)));
  }
  if (hello.tunnels.empty()) return Fail(Error::New("no tunnels requested"));
  if (hello.tunnels.size() > kMaxTunnels) {
    return Fail(Error::New(fmt::format("too many tunnels: {} (at most {})", hello.tunnels.size(), kMaxTunnels)));
  }
  // Names are compared as given, without case folding, so "Web" and "web" count as two different
  // tunnels.
  std::set<std::string> names;
  std::vector<Want> wants;
  for (const auto& req : hello.tunnels) {
    auto fail = [&](std::string why) { return Fail(Error::New(fmt::format("tunnel {}: {}", Quote(req.name), why))); };
    if (!names.insert(req.name).second) return Fail(Error::New(fmt::format("tunnel {} requested twice", Quote(req.name))));
    if (req.proto != "http") return fail(fmt::format("protocol {} is not supported", Quote(req.proto)));
    if (!req.domain.empty() && !base::EqualFold(req.domain, opts.domain)) {
      return fail(fmt::format("domain {} is not served here (this server serves {})", Quote(req.domain),
                              Quote(opts.domain)));
    }
    Want w;
    // A hostname takes precedence over a subdomain: when both are given, the subdomain is neither
    // checked nor kept.
    if (!req.hostname.empty()) {
      std::string host = base::ToLower(req.hostname);
      // The hostname is lower-cased before the checks, and it may not be an IP address or the
      // served domain itself.
      if (!ValidHostname(host) || ParseIP(host) || host == base::ToLower(opts.domain)) {
        return fail(fmt::format("invalid hostname {}", Quote(req.hostname)));
      }
      w.hostname = host;
    } else if (!req.subdomain.empty()) {
      if (!ValidLabel(req.subdomain)) return fail(fmt::format("invalid subdomain {}", Quote(req.subdomain)));
      w.subdomain = base::ToLower(req.subdomain);
    }
    // The digests are only validated here; they are stored unchanged in the tunnel's auth.
    for (const auto& d : req.auth) {
      if (!ValidAuthDigest(d)) return fail(fmt::format("invalid password digest {}", Quote(d)));
    }
    auto rules = ParseAllow(req.allow, opts.networks);
    // The parse error's text becomes this tunnel's reason after the quoted name.
    if (!rules) return fail(rules.error().Text());
    w.tunnel.name = req.name;
    w.tunnel.logging = LoggingOf(req);
    w.tunnel.auth = req.auth;
    w.tunnel.allow = std::move(*rules);
    wants.push_back(std::move(w));
  }
  return wants;
}

proto::TunnelInfo InfoOf(const Tunnel& t) {
  proto::TunnelInfo info;
  info.name = t.name;
  info.id = t.id;
  info.url = t.url;
  info.domain = t.domain;
  info.subdomain = t.subdomain;
  info.logging = t.logging;
  // A tunnel counts as protected as soon as it has at least one password digest.
  info.is_protected = !t.auth.empty();
  info.access = AccessText(t.allow);
  return info;
}

}  // namespace ironwharf::devserver
