/*
 * Implements the login, logout and server commands around a settings file that cliconfig::Load
 * reads and cliconfig::Save or cliconfig::Remove writes. Every command loads the saved settings
 * before anything else, so an unreadable file stops it before flag parsing, prompting or any
 * write. A command's default server comes from $IRONWHARF_SERVER, then the saved server, then the
 * built-in one. Addresses pass through agent::HTTPBase before they are saved or compared. A saved
 * token is kept only next to the server it was saved with.
 */
#include "cmd/ironwharf/account.h"

#include <istream>
#include <ostream>

#include <fmt/format.h>

#include "cmd/ironwharf/usage.h"
#include "internal/agent/addresses.h"
#include "internal/base/flags.h"
#include "internal/base/header.h"
#include "internal/base/os.h"

namespace ironwharf::cli {

using base::Error;

// The value comes from the IRONWHARF_BUILTIN_SERVER macro that the build defines.
std::string_view BuiltInServer() { return IRONWHARF_BUILTIN_SERVER; }

// Returns a copy of the first non-empty text, for example {"", "b", "c"} gives "b"; an empty list
// or all-empty texts give "".
std::string firstNonEmpty(std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) {
    if (!t.empty()) return std::string(t);
  }
  return {};
}

std::string serverFrom(const cliconfig::Config& saved) {
  // An empty IRONWHARF_SERVER is skipped like an unset one, because firstNonEmpty passes over
  // empty texts.
  return firstNonEmpty({base::Getenv("IRONWHARF_SERVER"), saved.server, BuiltInServer()});
}

base::Result<std::string> readSecret(std::string_view prompt, Io& io) {
  // On a terminal the line is read without echo, so the user's Enter shows nothing; the newline
  // written after the read keeps the next output off the prompt line.
  if (base::StdinIsTerminal()) {
    io.err << prompt << std::flush;
    auto line = base::ReadPasswordLine();
    io.err << '\n' << std::flush;
    if (!line) return base::Fail(line.error());
    return std::string(base::TrimSpace(*line));
  }
  // Piped or redirected: no prompt, one line; an end of input after some text ends the line.
  std::string line;
  // getline fails only when it extracts no character at all, so "tok" without a final newline
  // still succeeds; a bad stream reports an I/O error, while plain end of input becomes EndOfData,
  // which prints as "EOF".
  if (!std::getline(io.in, line)) {  // nothing at all could be read
    if (io.in.bad()) return base::Fail(Error::New("read: input/output error"));
    return base::Fail(Error::EndOfData());
  }
  // Only the first line is used, trimmed: "  tok \t\r" gives "tok".
  return std::string(base::TrimSpace(line));
}

Error runLogin(std::span<const std::string> args, Io& io) {
  auto saved = cliconfig::Load();
  if (!saved) return saved.error();

  base::FlagSet flags(UsageText(), io.err);
  std::string server;
  // The flag's default is the resolved server, so --server overrides the environment, the saved
  // setting and the built-in server.
  flags.StringVar(server, "server", serverFrom(*saved));
  auto rest = flags.Parse(args);
  if (!rest) return rest.error();
  // Extra arguments are rejected before the address check and the prompt, so no token is ever read
  // for a malformed call.
  if (!rest->empty()) return Error::New("login takes no arguments; the token is asked for");
  if (server.empty()) {
    return Error::New(fmt::format("which tunnel server? run: ironwharf login --server {}", kExampleServer));
  }
  auto base_url = agent::HTTPBase(server);
  if (!base_url) return base_url.error();
  io.err << "Logging in to " << *base_url << '\n' << std::flush;

  auto token = readSecret("Paste your agent token from the dashboard: ", io);
  if (!token) return token.error();
  // A blank or whitespace-only line trims to empty, and the file is then left as it was.
  if (token->empty()) return Error::New("no token entered; nothing was saved");

  auto path = cliconfig::Save(*base_url, *token);
  if (!path) return path.error();
  io.out << "Saved to " << *path << ". Start a tunnel with: ironwharf http 8000\n" << std::flush;
  return {};
}

Error runLogout(std::span<const std::string>, Io& io) {
  auto saved = cliconfig::Load();
  if (!saved) return saved.error();
  // The server stays remembered; without one there is nothing worth keeping.
  auto path = saved->server.empty() ? cliconfig::Remove() : cliconfig::Save(saved->server, "");
  if (!path) return path.error();
  io.out << "Removed the token from " << *path
         << ". It stays valid until you revoke it in the dashboard.\n" << std::flush;
  return {};
}

Error runServer(std::span<const std::string> args, Io& io) {
  auto saved = cliconfig::Load();
  if (!saved) return saved.error();

  base::FlagSet flags(UsageText(), io.err);
  bool saved_only = false;
  flags.BoolVar(saved_only, "saved");
  auto rest = flags.Parse(args);
  if (!rest) return rest.error();

  if (!rest->empty()) {
    if (rest->size() > 1) {
      return Error::New(fmt::format("give one server address, for example: ironwharf server {}", kExampleServer));
    }
    auto base_url = agent::HTTPBase(rest->front());
    if (!base_url) return base_url.error();
    // A saved token belongs to the saved server; another server needs a new log-in.
    bool same = *base_url == saved->server;
    std::string token = same ? saved->token : std::string();
    auto path = cliconfig::Save(*base_url, token);
    if (!path) return path.error();
    io.out << "Saved " << *base_url << " as the tunnel server in " << *path << ".\n";
    // The hint appears only when there was a token to drop.
    if (!saved->token.empty() && !same) {
      io.out << "The token saved for the previous server was removed. Log in again: ironwharf login\n";
    }
    io.out << std::flush;
    return {};
  }

  // --saved prints only the stored server, ignoring the environment and the built-in server, and
  // prints nothing when none is stored. An address argument, handled above, takes precedence over
  // it.
  if (saved_only) {
    if (!saved->server.empty()) io.out << saved->server << '\n' << std::flush;
    return {};
  }
  // Uses the same order as serverFrom but names the source; the environment value is printed as
  // given, not normalized.
  if (std::string env = base::Getenv("IRONWHARF_SERVER"); !env.empty()) {
    io.out << env << " (from IRONWHARF_SERVER)\n";
  } else if (!saved->server.empty()) {
    io.out << saved->server << " (saved)\n";
  } else if (!BuiltInServer().empty()) {
    io.out << BuiltInServer() << " (built in)\n";
  } else {
    io.out << "No tunnel server set. Run: ironwharf server " << kExampleServer << '\n';
  }
  io.out << std::flush;
  return {};
}

}  // namespace ironwharf::cli
