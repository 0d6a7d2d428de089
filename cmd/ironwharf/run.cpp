/*
 * Runs the tunnels of the http and start commands until a signal or a failure ends them. Signals
 * cancel `stop`, which the inspector, the console and agent::Run all share. The console reports a
 * fatal problem through ConsoleStop, which keeps the first error and cancels the same stop. After
 * agent::Run returns, the run is cancelled and the inspector listener is destroyed. The console's
 * error then wins over the agent's result. Console and log lines go to file descriptors 1 and 2,
 * not through `io`.
 */
#include "cmd/ironwharf/run.h"

#include <mutex>

#include <fmt/format.h>

#include "cmd/ironwharf/console.h"
#include "cmd/ironwharf/http_command.h"
#include "cmd/ironwharf/inspector_listener.h"
#include "cmd/ironwharf/usage.h"
#include "internal/agent/agent.h"
#include "internal/base/log.h"
#include "internal/base/os.h"
#include "internal/inspector/store.h"

namespace ironwharf::cli {

using base::Error;

namespace {

// The run's stop as the console uses it: stopping with an error keeps that error as the
// command's result, whatever the agent's run gives back afterwards.
class ConsoleStop {
 public:
  explicit ConsoleStop(base::Stop stop) : stop_(std::move(stop)) {}
  // Every call cancels the run, but only the first error is kept as the cause, so a later error
  // cannot replace the one the console reported first.
  void StopWith(Error e) {
    {
      std::lock_guard lock(mu_);
      if (!cause_) cause_ = e;
    }
    // Cancel runs after the lock is released, so mu_ is not held while the stop is cancelled.
    stop_.Cancel(std::move(e));
  }
  Error Cause() const {
    std::lock_guard lock(mu_);
    return cause_;
  }

 private:
  base::Stop stop_;
  mutable std::mutex mu_;
  Error cause_;
};

}  // namespace

Error runTunnels(const TunnelRun& run, Io& io) {
  // Either value empty refuses the run before signal handling or the inspector is set up, so
  // nothing has to be undone.
  if (run.server.empty() || run.token.empty()) return Error::New("not logged in; run: ironwharf login");
  io.out << std::flush;
  io.err << std::flush;

  // The first interrupt or termination fires `signals`; later ones are absorbed until we return.
  base::Stop signals;
  base::SignalGuard guard(signals);
  // The run's stop is derived from `signals`, so a first Ctrl-C or SIGTERM ends the run through
  // it.
  base::Stop stop = signals.Child();
  ConsoleStop console_stop(stop);
  LineSink out = FdSink(1), err = FdSink(2);

  std::shared_ptr<inspector::Store> store;
  std::unique_ptr<InspectorListener> listener;
  // Both "off" and "false" turn the inspector off; `store` then stays null, and cfg.inspector
  // carries that null to the agent.
  if (run.inspect != "off" && run.inspect != "false") {
    store = inspector::NewStore(kStoreItems, kStoreBytes);
    auto l = serveInspector(stop, store, run.inspect, run.inspect == kDefaultInspect);
    // A failed listen, such as a busy explicit port, ends the command before the agent starts.
    if (!l) return l.error();
    listener = std::move(*l);
    out(fmt::format("Inspector   http://{}\n", listener->Address()));
  }

  auto console = std::make_shared<Console>(run.tunnels, out, err, stop,
                                           [&console_stop](Error e) { console_stop.StopWith(std::move(e)); });
  agent::Config cfg;
  cfg.server = run.server;
  cfg.token = run.token;
  cfg.tunnels = run.tunnels;
  cfg.version = std::string(Version());
  cfg.logger = base::Logger::Stderr(run.verbose ? base::Level::Debug : base::Level::Warn);
  cfg.inspector = store;
  // Each callback holds its own copy of the shared pointer, so the console stays alive as long as
  // the agent keeps the callbacks.
  cfg.on_connect = [console](const std::vector<proto::TunnelInfo>& t) { console->OnConnect(t); };
  cfg.on_request = [console](const agent::Request& r) { console->OnRequest(r); };
  cfg.on_notice = [console](const std::string& name, const std::string& text) { console->OnNotice(name, text); };
  cfg.on_newer_agent = [console](const std::string& v) { console->OnNewerAgent(v); };

  Error result = agent::Run(stop, std::move(cfg));
  // The inspector lives exactly as long as the run.
  stop.Cancel();
  listener.reset();
  // An error from the console, such as an unconfirmed access limit, becomes the result even when
  // the agent returns success after being cancelled; otherwise a signal-ended run returns whatever
  // agent::Run gave.
  if (Error cause = console_stop.Cause()) return cause;
  return result;
}

Error runHTTP(std::span<const std::string> args, Io& io) {
  // Errors from reading the arguments return before runTunnels, so nothing starts.
  auto run = parseHTTP(args, io);
  if (!run) return run.error();
  return runTunnels(*run, io);
}

}  // namespace ironwharf::cli
