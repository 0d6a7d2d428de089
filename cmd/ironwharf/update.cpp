/*
 * Runs the update command. It loads the saved settings, takes the server from --server or the
 * saved settings, and asks that server which version and files it offers. It installs this
 * platform's file over the running executable when the offered version differs from this one. All
 * network steps share one Stop limited to kUpdateTimeLimit, which is cancelled on every return.
 * After an install, or when nothing was needed, rememberServer saves the server only if none was
 * saved.
 */
#include "cmd/ironwharf/update.h"

#include <ostream>

#include <fmt/format.h>

#include "cmd/ironwharf/account.h"
#include "cmd/ironwharf/usage.h"
#include "internal/agent/addresses.h"
#include "internal/base/flags.h"
#include "internal/base/os.h"
#include "internal/base/stop.h"
#include "internal/net/client.h"
#include "internal/selfupdate/selfupdate.h"

namespace ironwharf::cli {

using base::Error;

Error runUpdate(std::span<const std::string> args, Io& io) {
  auto saved = cliconfig::Load();
  if (!saved) return saved.error();

  base::FlagSet flags(UsageText(), io.err);
  std::string server;
  // The default comes from the saved settings through serverFrom, so an explicit --server replaces
  // it.
  flags.StringVar(server, "server", serverFrom(*saved));
  if (auto rest = flags.Parse(args); !rest) return rest.error();
  if (server.empty()) {
    return Error::New("which server should the update come from? run: ironwharf login, or pass --server");
  }
  auto baseURL = agent::HTTPBase(server);
  if (!baseURL) return baseURL.error();

  // One limit for the whole update, released on every way out.
  const base::Stop limit = base::Stop().WithTimeout(kUpdateTimeLimit);
  // Cancels the shared limit when runUpdate returns, on success or error alike.
  struct Released {
    const base::Stop& stop;
    ~Released() { stop.Cancel(); }
  } released{limit};
  const net::Client client;

  auto offered = selfupdate::Fetch(limit, client, *baseURL);
  if (!offered) return offered.error();
  // A release without this platform's file is reported even when its version is ours.
  const std::string_view platform = selfupdate::PlatformKey();
  auto file = offered->files.find(std::string(platform));
  if (file == offered->files.end()) {
    return Error::New(fmt::format("{} offers no agent for {}", *baseURL, platform));
  }
  // Any other version, newer or older, is installed.
  if (offered->version == Version()) {
    io.out << fmt::format("ironwharf {} is the version {} offers; nothing to do.\n", Version(), *baseURL)
           << std::flush;
    // Nothing is installed, but the server is still remembered, as after an install.
    return rememberServer(*saved, *baseURL);
  }

  auto executable = base::ExecutablePath();
  if (!executable) return executable.error();
  io.out << fmt::format("Updating {} from {} to {}\n", *executable, Version(), offered->version) << std::flush;
  if (Error e = selfupdate::Install(limit, client, *baseURL, file->second.name, file->second.sha256, *executable)) {
    return e;
  }
  io.out << fmt::format("Done. {} is now ironwharf {}.\n", *executable, offered->version) << std::flush;
  return rememberServer(*saved, *baseURL);
}

Error rememberServer(const cliconfig::Config& saved, const std::string& baseURL) {
  // A saved server stays, even when this update came from another one.
  if (!saved.server.empty()) return {};
  // Only the server is new; the saved token is written back with it.
  auto path = cliconfig::Save(baseURL, saved.token);
  if (!path) {
    return Error::Wrap(fmt::format("the update worked, but saving {} as the server failed", baseURL), path.error());
  }
  return {};
}

}  // namespace ironwharf::cli
