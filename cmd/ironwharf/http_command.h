// The http command: its flags, the targets between them, and the run they describe.
#pragma once

#include <span>
#include <string>

#include "cmd/ironwharf/dispatch.h"
#include "cmd/ironwharf/tunnel_run.h"
#include "internal/base/error.h"

namespace ironwharf::cli {

// Reads the saved settings, the flags (before, between and after the targets) and the targets,
// and validates every tunnel. The server and the token come from their flag, else the
// environment, else the saved settings (and for the server last the built-in one).
base::Result<TunnelRun> parseHTTP(std::span<const std::string> args, Io& io);

}  // namespace ironwharf::cli
