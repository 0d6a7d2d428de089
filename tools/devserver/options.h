// The stand-in tunnel server's settings and its command line: flags, the token from the
// environment, the fault switches that tests use, and the usage text.
#pragma once

#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"

namespace ironwharf::devserver {

// A network that allow entries may name ("Office VPN"), made of address ranges.
struct NamedNetwork {
  std::string name;
  std::vector<std::string> ranges;  // IP addresses or CIDR ranges as given
};

struct Options {
  std::string addr = "127.0.0.1:8080";
  std::string domain = "localhost";      // tunnels are SUBDOMAIN.domain (compared in lower case)
  std::vector<std::string> tokens;        // agent tokens accepted
  std::string downloads;                  // folder of latest.json and the agent files; empty: none
  std::string tls_cert, tls_key;          // both set: https
  std::vector<NamedNetwork> networks;

  // Fault switches.
  std::string welcome_error;              // every welcome carries this error
  std::string goodbye;                    // reason of a goodbye sent to every session
  base::Duration goodbye_after{};         // after the welcome
  bool goodbye_final = false;
  int refuse_status = 0;                  // answer every agent upgrade with this status
  std::optional<base::Duration> drop_after;  // drop the connection this long after the welcome
  bool drop_every = false;                // every session rather than the first one only

  bool verbose = false;
};

// The name of the environment variable that adds one token.
inline constexpr const char* kTokenEnv = "IRONWHARF_DEVSERVER_TOKEN";

extern const char* const kUsage;

// The error ParseArgs gives for "-h" and "--help" (the usage has been written to `err`).
bool IsHelp(const base::Error& e);

// Reads the flags; `env_token` is the value of IRONWHARF_DEVSERVER_TOKEN when set. Mistakes
// are reported on `err` followed by the usage, and returned as the error.
base::Result<Options> ParseArgs(std::span<const std::string> args, std::ostream& err,
                                const std::optional<std::string>& env_token);

// "NAME=RANGE[,RANGE...]", as --network takes it.
base::Result<NamedNetwork> ParseNetworkFlag(std::string_view text);

}  // namespace ironwharf::devserver
