// What a tunnel command hands to the common tunnel run: where to connect, with which token,
// where the inspector listens, how much to log, and the validated tunnels.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/records.h"

namespace ironwharf::cli {

// The inspector's address unless the user chooses another; the only one from which the
// listener walks on to the following ports when busy.
inline constexpr std::string_view kDefaultInspect = "127.0.0.1:4040";

struct TunnelRun {
  std::string server;   // handed to the agent unchanged
  std::string token;    // handed to the agent unchanged
  std::string inspect{kDefaultInspect};  // "off" or "false" turns the inspector off
  bool verbose = false;  // debug lines on the log
  std::vector<agent::Tunnel> tunnels;
};

}  // namespace ironwharf::cli
