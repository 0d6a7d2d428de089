// The start command: the tunnels of the project file, all of them or those named on the
// command line, handed to the same tunnel run as the http command's.
#pragma once

#include <span>
#include <string>

#include "cmd/ironwharf/dispatch.h"
#include "cmd/ironwharf/tunnel_run.h"
#include "internal/base/error.h"

namespace ironwharf::cli {

// What the start command runs, and the project file it read.
struct StartRun {
  TunnelRun run;
  std::string path;  // as found (the directory joined with the file name) or as given with --file
};

// Reads the saved settings, the flags (before, between and after the names) and the names,
// finds the project file unless --file names one, and loads the tunnels. The server and the
// token come from their flag, else the environment, else the saved settings.
base::Result<StartRun> parseStart(std::span<const std::string> args, Io& io);

// The start command: parseStart, the "Project" line, then the tunnel run.
base::Error runStart(std::span<const std::string> args, Io& io);

}  // namespace ironwharf::cli
