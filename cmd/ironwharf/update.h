// The update command: asks the tunnel server which agent version it offers and installs that
// version over the running executable; a server that served an update is remembered when none
// was saved.
#pragma once

#include <chrono>
#include <span>
#include <string>

#include "cmd/ironwharf/dispatch.h"
#include "internal/base/error.h"
#include "internal/cliconfig/cliconfig.h"

namespace ironwharf::cli {

// The whole update (description, download and installation) ends by this time limit.
inline constexpr std::chrono::minutes kUpdateTimeLimit{5};

// ironwharf update [--server URL]: positional arguments are ignored.
base::Error runUpdate(std::span<const std::string> args, Io& io);

// Saves baseURL as the server, with the saved token, when no server is saved; changes nothing
// otherwise.
base::Error rememberServer(const cliconfig::Config& saved, const std::string& baseURL);

}  // namespace ironwharf::cli
