/*
 * Turns the http command's arguments into a TunnelRun. It loads the saved settings and registers
 * flags whose defaults come from those settings and the environment. It then parses the flags
 * mixed with the targets and passes the targets, with the options the flags collected, to
 * buildHTTPTunnels. A failure from loading, parsing or building is returned as the error.
 */
#include "cmd/ironwharf/http_command.h"

#include "cmd/ironwharf/account.h"
#include "cmd/ironwharf/targets.h"
#include "cmd/ironwharf/usage.h"
#include "internal/base/flags.h"
#include "internal/base/os.h"
#include "internal/cliconfig/cliconfig.h"

namespace ironwharf::cli {

base::Result<TunnelRun> parseHTTP(std::span<const std::string> args, Io& io) {
  // Loaded before any flag is registered because the server and token defaults are read from it;
  // if loading fails, no argument is looked at.
  auto saved = cliconfig::Load();
  if (!saved) return base::Fail(saved.error());

  TunnelRun run;
  base::Repeated auth, allow;
  TunnelOptions opts;
  base::FlagSet flags(UsageText(), io.err);
  flags.StringVar(run.server, "server", serverFrom(*saved));
  // The default is the first non-empty candidate in this order, so an explicit --token still wins
  // over both.
  flags.StringVar(run.token, "token", firstNonEmpty({base::Getenv("IRONWHARF_TOKEN"), saved->token}));
  flags.RepeatedVar(auth, "auth");
  flags.RepeatedVar(allow, "allow");
  flags.StringVar(opts.subdomain, "subdomain");
  flags.StringVar(opts.domain, "domain");
  flags.StringVar(opts.hostname, "hostname");
  flags.StringVar(opts.host_header, "host-header");
  flags.StringVar(run.inspect, "inspect", kDefaultInspect);
  flags.BoolVar(opts.log_bodies, "log-bodies");
  flags.BoolVar(opts.no_log, "no-log");
  flags.BoolVar(run.verbose, "verbose");

  // Flags may stand before, between and after the targets.
  auto targets = flags.ParseInterspersed(args);
  if (!targets) return base::Fail(targets.error());
  // The repeated --auth and --allow values are moved into the options only after parsing has
  // succeeded.
  opts.auth = std::move(auth.entries);
  opts.allow = std::move(allow.entries);

  // The tunnels are built only after every flag has been read, so an option written after a target
  // still applies to all targets.
  auto tunnels = buildHTTPTunnels(*targets, opts);
  if (!tunnels) return base::Fail(tunnels.error());
  run.tunnels = std::move(*tunnels);
  return run;
}

}  // namespace ironwharf::cli
