// ironwharf-devserver: the stand-in tunnel server as a program. Prints the address it listens
// on as its first line, logs to standard error, and stops cleanly on an interrupt or SIGTERM.
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/log.h"
#include "internal/base/os.h"
#include "internal/base/stop.h"
#include "tools/devserver/options.h"
#include "tools/devserver/server.h"

int main(int argc, char** argv) {
  using namespace ironwharf;
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::ostringstream flag_err;
  auto opts = devserver::ParseArgs(args, flag_err, base::LookupEnv(devserver::kTokenEnv));
  if (!opts) {
    if (devserver::IsHelp(opts.error())) {
      std::cout << devserver::kUsage << std::flush;
      return 0;
    }
    std::cerr << flag_err.str() << std::flush;
    return 2;
  }

  base::Stop stop;
  base::SignalGuard signals(stop);
  base::Logger log = base::Logger::Stderr(opts->verbose ? base::Level::Debug : base::Level::Info);
  std::string domain = opts->domain;
  auto server = devserver::Server::Start(std::move(*opts), log);
  if (!server) {
    std::cerr << "ironwharf-devserver: " << server.error().Text() << std::endl;
    return 1;
  }
  std::cout << "listening on " << (*server)->BaseURL() << std::endl;
  log.Info("listening", {{"addr", (*server)->Address()}, {"tunnels", (*server)->URLOf("SUBDOMAIN." + domain)}});
  stop.Wait();
  log.Info("shutting down", {{"reason", stop.Cause()}});
  (*server)->Close();
  return 0;
}
