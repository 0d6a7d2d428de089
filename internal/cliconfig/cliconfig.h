// The saved settings: the tunnel server's address and the agent token, in one small JSON
// file in the user's configuration folder, readable by its owner alone.
#pragma once

#include <string>

#include "internal/base/error.h"

namespace ironwharf::cliconfig {

using base::Error;
using base::Result;

struct Config {
  std::string server;
  std::string token;
};

// $IRONWHARF_CONFIG when set and not empty; else ironwharf/config.json in the user's
// configuration folder.
Result<std::string> Path();
// The saved settings; empty ones when the file does not exist.
Result<Config> Load();
// Writes both fields (an empty one is left out of the file); gives the file's path.
Result<std::string> Save(const std::string& server, const std::string& token);
// Deletes the file (a missing file counts as deleted); gives its path.
Result<std::string> Remove();

// The file's text for the given settings.
std::string Encode(const Config& c);

}  // namespace ironwharf::cliconfig
