/*
 * Reads the start command's settings in a fixed order: saved settings, then flags mixed with
 * tunnel names, then the project file (searched for from the working directory unless --file is
 * given). The tunnels are then loaded with environment lookups. runStart prints the Project line
 * before handing the run to runTunnels, so that line appears even when runTunnels then refuses for
 * want of a login.
 */
#include "cmd/ironwharf/start_command.h"

#include <unistd.h>

#include <cerrno>
#include <climits>

#include <fmt/format.h>

#include "cmd/ironwharf/account.h"
#include "cmd/ironwharf/project.h"
#include "cmd/ironwharf/run.h"
#include "cmd/ironwharf/usage.h"
#include "internal/base/flags.h"
#include "internal/base/os.h"
#include "internal/cliconfig/cliconfig.h"

namespace ironwharf::cli {

namespace {

base::Result<std::string> workingDirectory() {
  char buf[PATH_MAX];
  // getcwd fails, for example, when the path does not fit in PATH_MAX bytes; errno then supplies
  // the message.
  if (!::getcwd(buf, sizeof buf)) {
    return base::Fail(base::Error::New("getwd: " + base::SystemErrorText(errno)));
  }
  return std::string(buf);
}

}  // namespace

base::Result<StartRun> parseStart(std::span<const std::string> args, Io& io) {
  auto saved = cliconfig::Load();
  if (!saved) return base::Fail(saved.error());

  StartRun start;
  TunnelRun& run = start.run;
  std::string file;
  base::FlagSet flags(UsageText(), io.err);
  flags.StringVar(run.server, "server", serverFrom(*saved));
  // An empty IRONWHARF_TOKEN falls through to the saved token; a --token flag replaces both.
  flags.StringVar(run.token, "token", firstNonEmpty({base::Getenv("IRONWHARF_TOKEN"), saved->token}));
  flags.StringVar(file, "file");
  flags.StringVar(run.inspect, "inspect", kDefaultInspect);
  flags.BoolVar(run.verbose, "verbose");

  // Flags may stand before, between and after the names.
  auto names = flags.ParseInterspersed(args);
  if (!names) return base::Fail(names.error());

  if (file.empty()) {
    auto dir = workingDirectory();
    if (!dir) return base::Fail(dir.error());
    auto found = findProjectFile(*dir);
    if (!found) return base::Fail(found.error());
    start.path = std::move(*found);
  } else {
    start.path = file;
  }

  // Variables in the project file are read through base::LookupEnv, so the program's own
  // environment fills them.
  auto tunnels = loadProject(start.path, *names, [](const std::string& name) { return base::LookupEnv(name); });
  if (!tunnels) return base::Fail(tunnels.error());
  run.tunnels = std::move(*tunnels);
  return start;
}

base::Error runStart(std::span<const std::string> args, Io& io) {
  auto start = parseStart(args, io);
  if (!start) return start.error();
  // The Project line goes into `io.out`, which runTunnels flushes first, so it appears before the
  // console lines.
  io.out << fmt::format("Project     {}\n", start->path);
  return runTunnels(start->run, io);
}

}  // namespace ironwharf::cli
