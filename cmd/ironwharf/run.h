// The one tunnel run of the http and start commands: checks that a server and a token are at
// hand, makes the run stoppable with Ctrl-C and SIGTERM, opens the inspector, and runs the agent
// with the console's callbacks until the user stops it or the run fails.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "cmd/ironwharf/dispatch.h"
#include "cmd/ironwharf/tunnel_run.h"
#include "internal/base/error.h"

namespace ironwharf::cli {

// The exchange store's limits for a run: the most recent 1000 exchanges, 64 MiB of recorded data.
inline constexpr size_t kStoreItems = 1000;
inline constexpr int64_t kStoreBytes = int64_t(64) << 20;

// Console lines go straight to standard output and log lines to standard error; `io` is flushed
// first so that nothing written earlier comes after them. An interrupt or termination ends the
// run with success; a limit on access that the server does not confirm ends it with an error.
base::Error runTunnels(const TunnelRun& run, Io& io);

// The http command: its arguments read by parseHTTP, then the run.
base::Error runHTTP(std::span<const std::string> args, Io& io);

}  // namespace ironwharf::cli
