// The account commands: login saves the tunnel server and the agent token, logout forgets the
// token, server shows or changes the tunnel server. Also where a command finds its default
// server, and how the token is read from the user without showing it.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "cmd/ironwharf/dispatch.h"
#include "internal/base/error.h"
#include "internal/cliconfig/cliconfig.h"

namespace ironwharf::cli {

// The server address that messages offer as an example.
inline constexpr std::string_view kExampleServer = "https://tunnels.example.com";

// The server that this build falls back to when none is given, saved or in the environment;
// empty unless the build sets one (CMake cache variable IRONWHARF_BUILTIN_SERVER).
std::string_view BuiltInServer();

// The first non-empty text, or "".
std::string firstNonEmpty(std::initializer_list<std::string_view> texts);

// The default server of a command: $IRONWHARF_SERVER, else the saved server, else the built-in
// one; empty when all three are.
std::string serverFrom(const cliconfig::Config& saved);

// Reads the token. On a terminal: the prompt on io.err, one line without echo, then a newline
// on io.err. Otherwise: no prompt, one line from io.in ("EOF" when the input is empty). The
// answer comes without surrounding white space.
base::Result<std::string> readSecret(std::string_view prompt, Io& io);

base::Error runLogin(std::span<const std::string> args, Io& io);
base::Error runLogout(std::span<const std::string> args, Io& io);  // ignores its arguments
base::Error runServer(std::span<const std::string> args, Io& io);

}  // namespace ironwharf::cli
