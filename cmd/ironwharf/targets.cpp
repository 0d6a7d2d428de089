/*
 * Turns the http command's target arguments into checked tunnel records. buildHTTPTunnels first
 * checks the list as a whole. It then splits each argument with splitTarget, picks the tunnel's
 * name and subdomain, rejects repeated names and hands each one to makeTunnel. makeTunnel checks
 * the upstream and the shared settings before copying them into an agent::Tunnel. The first
 * failure ends the build, so no partial list is returned.
 */
#include "cmd/ironwharf/targets.h"

#include <set>

#include <fmt/format.h>

#include "cmd/ironwharf/patterns.h"
#include "internal/agent/addresses.h"
#include "internal/base/format.h"
#include "internal/base/header.h"

namespace ironwharf::cli {

using base::Error;
using base::Fail;

base::Result<std::pair<std::string, std::string>> splitTarget(std::string_view arg) {
  size_t eq = arg.find('=');
  if (eq == std::string_view::npos) return std::make_pair(std::string(), std::string(arg));
  std::string name = base::ToLower(base::TrimSpace(arg.substr(0, eq)));
  std::string target(arg.substr(eq + 1));
  if (!IsTunnelName(name)) {
    return Fail(Error::New(base::Quote(name) + " is not a valid name for a tunnel; use letters, digits and hyphens"));
  }
  // Blankness is judged after trimming, but the untrimmed text is returned, so "web= 8000 " gives
  // " 8000 ".
  if (base::TrimSpace(target).empty()) {
    return Fail(Error::New(fmt::format("{0}= needs a target, for example {0}=8000", name)));
  }
  return std::make_pair(std::move(name), std::move(target));
}

base::Result<agent::Tunnel> makeTunnel(std::string_view name, std::string_view target, const TunnelOptions& opts) {
  // Every message from this function starts with the tunnel name, e.g. "tunnel-1: host header must
  // be preserve or rewrite".
  auto fail = [&](std::string_view why) { return Fail(Error::New(fmt::format("{}: {}", name, why))); };

  auto upstream = agent::ParseUpstream(target);
  if (!upstream) return Fail(Error::Wrap(name, upstream.error()));
  // Empty means unset; the comparison is case-sensitive, so "Preserve" fails.
  if (!opts.host_header.empty() && opts.host_header != "preserve" && opts.host_header != "rewrite") {
    return fail("host header must be preserve or rewrite");
  }
  if (opts.log_bodies && opts.no_log) {
    return fail("logging bodies and logging nothing contradict each other; choose one");
  }
  if (!opts.hostname.empty() && (!opts.subdomain.empty() || !opts.domain.empty())) {
    return fail("a hostname of your own cannot be combined with a subdomain or a domain");
  }
  for (const std::string& entry : opts.auth) {
    // The password may hold colons itself; only the first one separates.
    size_t colon = entry.find(':');
    // Rejects "ada" (no colon), ":x" (empty name) and "ada:" (empty password); "ada:p:q" passes.
    if (colon == std::string::npos || colon == 0 || colon + 1 == entry.size()) {
      return fail("a password takes a name and a password joined by a colon, for example ada:k3ttle");
    }
  }
  for (const std::string& entry : opts.allow) {
    if (base::TrimSpace(entry).empty()) return fail("an empty value to allow");
  }

  agent::Tunnel t;
  t.name = std::string(name);
  t.upstream = std::move(*upstream);
  t.domain = opts.domain;
  t.subdomain = opts.subdomain;
  t.hostname = opts.hostname;
  t.log_bodies = opts.log_bodies;
  t.no_log = opts.no_log;
  t.auth = opts.auth;
  t.allow = opts.allow;
  t.host_header = opts.host_header;
  return t;
}

base::Result<std::vector<agent::Tunnel>> buildHTTPTunnels(std::span<const std::string> targets, const TunnelOptions& opts) {
  if (targets.empty()) {
    return Fail(Error::New("give a target, for example: ironwharf http 8000, or several: ironwharf http shop=8000 api=3000"));
  }
  if (targets.size() > kMaxTunnels) {
    return Fail(Error::New(fmt::format("one agent opens at most {} tunnels", kMaxTunnels)));
  }
  // Either flag names a single tunnel, so it is refused with several targets here, and below with
  // any named target, even a lone one.
  bool names_one = !opts.subdomain.empty() || !opts.hostname.empty();
  if (targets.size() > 1 && names_one) {
    return Fail(Error::New(
        "--subdomain and --hostname name one tunnel; with several targets, name each one (shop=8000 api=3000) or use a project file"));
  }

  std::vector<agent::Tunnel> tunnels;
  std::set<std::string, std::less<>> names;
  for (size_t i = 0; i < targets.size(); ++i) {
    auto split = splitTarget(targets[i]);
    if (!split) return Fail(split.error());
    auto& [name, target] = *split;
    // A copy per target, so a named target's subdomain does not carry over to the targets after
    // it.
    TunnelOptions own = opts;
    if (!name.empty()) {
      if (names_one) {
        return Fail(Error::New(fmt::format("{}= already names the tunnel; leave out --subdomain and --hostname", name)));
      }
      own.subdomain = name;  // a name given with the target is also the subdomain asked for
    } else {
      // Numbered by position among all targets, so in "shop=8000 3000" the second is tunnel-2, and
      // a target named tunnel-2 elsewhere collides with it.
      name = fmt::format("tunnel-{}", i + 1);
    }
    // Names are lower case here already, so names that differ only in case collide.
    if (!names.insert(name).second) return Fail(Error::New(fmt::format("the name {} is used twice", name)));
    auto tunnel = makeTunnel(name, target, own);
    if (!tunnel) return Fail(tunnel.error());
    tunnels.push_back(std::move(*tunnel));
  }
  return tunnels;
}

}  // namespace ironwharf::cli
