/*
 * Turns the command line and the token variable into Options, or into an error that has already
 * been written out along with the usage. ParseArgs first lets the FlagSet read every flag into
 * locals or Options fields. It then checks, one after another, what the parser cannot: stray
 * arguments, tokens, the domain, the networks through ParseNetworkFlag, the TLS pair and the fault
 * switches. The first failed check ends parsing, so only one mistake is reported.
 */
#include "tools/devserver/options.h"

#include <charconv>

#include <fmt/format.h>

#include "internal/base/flags.h"
#include "internal/base/format.h"
#include "internal/base/header.h"
#include "tools/devserver/rules.h"

namespace ironwharf::devserver {

using base::Error;
using base::Fail;
using base::Quote;

// The text written for help and after every mistake; the tests look for its first line.
const char* const kUsage = R"(Usage: ironwharf-devserver [flags]

A stand-in tunnel server for trying the ironwharf agent on one machine and for end-to-end
tests. Agents connect to /_ironwharf/agent with a bearer token. Each tunnel is served at
http://SUBDOMAIN.localhost:PORT (browsers and curl send *.localhost to the loopback address).
A tunnel that asks for a subdomain gets it unless another agent holds it; then, and when it
asks for none, it gets a random one. The first line on standard output is
"listening on http://HOST:PORT"; log lines go to standard error.

Flags:
  --addr HOST:PORT        where to listen (default 127.0.0.1:8080; port 0 picks a free one)
  --token TOKEN           an agent token to accept; repeat it for several. The variable
                          IRONWHARF_DEVSERVER_TOKEN adds one more. At least one is needed.
  --domain NAME           the domain the tunnels live under (default localhost)
  --downloads DIR         serve /agent/latest.json and /agent/NAME from DIR, and offer the
                          version in latest.json to every agent that connects
  --network NAME=RANGE[,RANGE...]
                          a named network that allow rules may name, made of addresses and
                          CIDR ranges; repeat it for several. Unknown names admit nobody.
  --tls-cert FILE         serve https with this certificate (PEM), together with
  --tls-key FILE          this private key (PEM)
  --verbose               log debug lines too, the multiplexer's among them

Fault switches, for tests:
  --welcome-error TEXT    refuse every session: the welcome carries this error
  --goodbye TEXT          send every session a goodbye with this reason
  --goodbye-after DURATION
                          wait this long after the welcome before the goodbye (default 0s)
  --goodbye-final         make the goodbye final: the agent must not reconnect
  --refuse STATUS         answer every agent upgrade with this HTTP status (200 to 599)
  --drop-after DURATION   cut the first agent connection this long after its welcome
  --drop-every            cut every agent connection that way, not only the first

Durations read like 500ms, 2s or 1m30s.
)";

// Help comes back from the parser as an error and is recognized by its text alone, so any error
// with that same text counts as help.
bool IsHelp(const Error& e) { return e.Text() == base::HelpRequested().Text(); }


base::Result<NamedNetwork> ParseNetworkFlag(std::string_view text) {
  size_t eq = text.find('=');
  auto bad = [&](std::string why) {
    return Fail(Error::New(fmt::format("invalid value {} for -network: {}", Quote(text), why)));
  };
  if (eq == std::string_view::npos) return bad("want NAME=RANGE[,RANGE...]");
  NamedNetwork net;
  net.name = std::string(base::TrimSpace(text.substr(0, eq)));
  if (net.name.empty()) return bad("the name is empty");
  std::string_view rest = text.substr(eq + 1);
  for (;;) {
    size_t comma = rest.find(',');
    // When no comma is left, substr takes the rest, so the last range is handled and the loop then
    // ends.
    std::string_view range = base::TrimSpace(rest.substr(0, comma));
    auto p = ParsePrefix(range);
    if (!p) return bad(p.error().Text());
    // The trimmed text is kept, not the parsed prefix; ParsePrefix only vets it.
    net.ranges.emplace_back(range);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return net;
}

base::Result<Options> ParseArgs(std::span<const std::string> args, std::ostream& err,
                                const std::optional<std::string>& env_token) {
  Options o;
  base::Repeated tokens, networks;
  // Flags that need converting or range checks are read as text here and checked after parsing.
  std::string goodbye_after, refuse, drop_after;
  base::FlagSet fs(kUsage, err);
  fs.StringVar(o.addr, "addr", o.addr);
  fs.RepeatedVar(tokens, "token");
  fs.StringVar(o.domain, "domain", o.domain);
  fs.StringVar(o.downloads, "downloads");
  fs.RepeatedVar(networks, "network");
  fs.StringVar(o.tls_cert, "tls-cert");
  fs.StringVar(o.tls_key, "tls-key");
  fs.BoolVar(o.verbose, "verbose");
  fs.StringVar(o.welcome_error, "welcome-error");
  fs.StringVar(o.goodbye, "goodbye");
  fs.StringVar(goodbye_after, "goodbye-after");
  fs.BoolVar(o.goodbye_final, "goodbye-final");
  fs.StringVar(refuse, "refuse");
  fs.StringVar(drop_after, "drop-after");
  fs.BoolVar(o.drop_every, "drop-every");

  auto rest = fs.Parse(args);
  if (!rest) return Fail(rest.error());
  // Mistakes found after parsing are reported the way the parser reports its own.
  auto fail = [&](std::string message) {
    // The message, a newline, then the usage: the same shape the FlagSet gives its own errors,
    // which the tests check.
    err << message << '\n' << kUsage;
    err.flush();
    return Fail(Error::New(std::move(message)));
  };
  if (!rest->empty()) return fail(fmt::format("unexpected argument {}", Quote(rest->front())));

  // Flag tokens come first and the variable's token last; an empty variable counts as unset.
  o.tokens = tokens.entries;
  if (env_token && !env_token->empty()) o.tokens.push_back(*env_token);
  for (const auto& t : o.tokens) {
    if (t.empty()) return fail("invalid value \"\" for -token: a token cannot be empty");
  }
  if (o.tokens.empty()) return fail(std::string("no agent token: give --token or set ") + kTokenEnv);

  // The domain is lower-cased before the check, so the letter set below needs no upper case;
  // "Tunnels.Test" becomes "tunnels.test".
  auto domain = base::ToLower(o.domain);
  bool domain_ok = !domain.empty() && domain.size() <= 253;
  // Walks the domain label by label and stops at the first bad one: "a..b" fails on its empty
  // middle label, "-bad.test" on its leading hyphen.
  for (std::string_view d = domain; domain_ok;) {
    size_t dot = d.find('.');
    std::string_view label = d.substr(0, dot);
    domain_ok = !label.empty() && label.size() <= 63 && label.front() != '-' && label.back() != '-' &&
                label.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-") == std::string_view::npos;
    if (dot == std::string_view::npos) break;
    d.remove_prefix(dot + 1);
  }
  if (!domain_ok) return fail(fmt::format("invalid value {} for -domain: not a domain name", Quote(o.domain)));
  o.domain = domain;

  for (const auto& n : networks.entries) {
    auto net = ParseNetworkFlag(n);
    if (!net) return fail(net.error().Text());
    o.networks.push_back(std::move(*net));
  }
  // Giving only one of the two files is refused.
  if (o.tls_cert.empty() != o.tls_key.empty()) return fail("--tls-cert and --tls-key go together");

  // Given tells an explicit flag from an unset one, which is what lets an empty --goodbye or
  // --welcome-error be refused below.
  if (fs.Given("goodbye-after")) {
    if (o.goodbye.empty()) return fail("--goodbye-after needs --goodbye");
    auto d = base::ParseDuration(goodbye_after);
    // A ParseDuration error is passed on with its own text; a value that parses but is negative
    // gets its own message.
    if (!d || d->count() < 0) {
      return fail(fmt::format("invalid value {} for -goodbye-after: {}", Quote(goodbye_after),
                              d ? "a duration cannot be negative" : d.error().Text()));
    }
    o.goodbye_after = *d;
  }
  if (o.goodbye_final && o.goodbye.empty()) return fail("--goodbye-final needs --goodbye");
  if (fs.Given("goodbye") && o.goodbye.empty()) return fail("invalid value \"\" for -goodbye: the reason cannot be empty");
  if (fs.Given("welcome-error") && o.welcome_error.empty()) {
    return fail("invalid value \"\" for -welcome-error: the error cannot be empty");
  }
  if (fs.Given("refuse")) {
    int status = 0;
    // from_chars must consume the whole text: "4o4" stops at the letter, and "101" parses but lies
    // below 200, so both are refused.
    auto [p, ec] = std::from_chars(refuse.data(), refuse.data() + refuse.size(), status);
    if (ec != std::errc() || p != refuse.data() + refuse.size() || status < 200 || status > 599) {
      return fail(fmt::format("invalid value {} for -refuse: a status from 200 to 599", Quote(refuse)));
    }
    o.refuse_status = status;
  }
  // drop_after stays unset unless the flag is given, and is set even for 0s; --drop-every checks
  // exactly that.
  if (fs.Given("drop-after")) {
    auto d = base::ParseDuration(drop_after);
    if (!d || d->count() < 0) {
      return fail(fmt::format("invalid value {} for -drop-after: {}", Quote(drop_after),
                              d ? "a duration cannot be negative" : d.error().Text()));
    }
    o.drop_after = *d;
  }
  if (o.drop_every && !o.drop_after) return fail("--drop-every needs --drop-after");
  return o;
}

}  // namespace ironwharf::devserver
