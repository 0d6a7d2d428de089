/*
 * Holds the whole help text as one raw string literal and hands it out through UsageText. Blank
 * lines split the text into four blocks: the commands, the flags for http, the one-line flags for
 * start, and a sample ironwharf.yml. The text is never built at run time, so its layout is exactly
 * what the literal holds. usage_test.cpp checks the columns stated below, the 2,335-byte size,
 * that every line lacks trailing blanks, and that the sample parses as YAML. Any edit to the text
 * has to keep those checks passing, or the tests must change with it.
 */
#include "cmd/ironwharf/usage.h"

namespace ironwharf::cli {

namespace {
// Command descriptions start in column 38, flag descriptions in column 25 and the comments of
// the sample file in column 42. The text ends with a newline.
constexpr std::string_view kUsage = R"(Usage:
  ironwharf login                    save your agent token
  ironwharf http TARGET... [flags]   open a tunnel to each target: a port,
                                     host[:port] or URL; NAME=TARGET asks
                                     for that subdomain (shop=8000 api=3000)
  ironwharf start [NAME...] [flags]  open the tunnels of ironwharf.yml
  ironwharf logout                   forget the saved token
  ironwharf server [URL]             show or change the tunnel server
  ironwharf update                   install the agent version the server offers
  ironwharf version

Flags for http (they apply to every target):
  --subdomain NAME      ask for this subdomain (one target); random when omitted
  --hostname HOST       use a domain of your own, connected in the dashboard
  --auth USER:PASSWORD  let visitors in only with this name and password;
                        repeat the flag for several people
  --allow ADDR|NETWORK  let only visitors from this address, network
                        (203.0.113.0/24) or named network of your team in;
                        repeat it; adds to the rules set in the dashboard
  --domain DOMAIN       tunnel domain to use when the server offers several
  --host-header MODE    preserve or rewrite; default depends on the target
  --log-bodies          also keep headers and bodies in the dashboard's request log
  --no-log              keep nothing of this tunnel's requests in the dashboard
  --inspect ADDR        where the request inspector listens (default
                        127.0.0.1:4040), or "off"
  --server URL          another tunnel server than the saved one (or IRONWHARF_SERVER)
  --token TOKEN         another token than the saved one (or IRONWHARF_TOKEN)
  --verbose             log connection details

Flags for start: --file PATH, --inspect, --server, --token, --verbose.

ironwharf.yml, found in the current directory or a parent:
  tunnels:
    shop:
      target: 8000
      subdomain: shop
      auth: ["ada:${SHOP_PASSWORD}"]     # ${NAME} reads the environment
      allow: ["Office VPN", 203.0.113.0/24]
    hooks:
      target: 8000
      subdomain: shop-hooks
      log: bodies                        # requests (default), bodies or off
    docs:
      target: docs.lan
      hostname: docs.example.com
      host_header: preserve
)";
}  // namespace

// kUsage is a constexpr string literal with static storage, so the returned view stays valid for
// the whole run. Every caller shares the same bytes without copying them.
std::string_view UsageText() { return kUsage; }

}  // namespace ironwharf::cli
