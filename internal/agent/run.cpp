// The run loop: checks the configuration, makes the tunnels' states and proxies, and runs
// sessions one after another with a growing, randomised delay between them.
#include <random>

#include "internal/agent/addresses.h"
#include "internal/agent/devserver.h"
#include "internal/agent/state.h"
#include "internal/agent/upstream.h"
#include "internal/base/format.h"

namespace ironwharf::agent {

// The Fatal kind is what makes Run return instead of reconnecting.
base::Error FatalError(std::string msg) { return base::Error::New(std::move(msg), base::Kind::Fatal); }

// Goes to on_notice when one is set; otherwise it becomes a warning in the log.
void notice(const agent& a, const tunnel& t, const std::string& text) {
  if (a.cfg.on_notice) {
    a.cfg.on_notice(t.name, text);
  } else {
    a.log.Warn(text, {{"tunnel", t.name}});
  }
}

// The callbacks exist only when host fallback or origin adoption is enabled. They capture the
// tunnel's address, which stays valid because a tunnel cannot move.
std::unique_ptr<tunnel> newTunnel(agent& a, const Tunnel& cfg) {
  auto t = std::make_unique<tunnel>(cfg);
  hostHandling h = hostHandlingFor(cfg);
  t->rewrite_host.store(h.rewrite_host);
  tunnel* tp = t.get();
  HostCallback switched, adopted;
  if (h.host_fallback) {
    switched = [&a, tp](const std::string& host) { notice(a, *tp, hostSwitchNotice(tp->upstream, host)); };
  }
  if (h.origin_adoption) {
    adopted = [&a, tp](const std::string& host) { notice(a, *tp, nextOriginNotice(tp->upstream, host)); };
  }
  t->proxy = newUpstreamProxy(*t, std::move(switched), std::move(adopted));
  return t;
}

base::Error Run(const base::Stop& stop, Config cfg) {
  auto a = std::make_shared<agent>();
  a->log = cfg.logger ? *cfg.logger : base::Logger::Discard();
  a->cfg = std::move(cfg);

  auto endpoint = agentEndpoint(a->cfg.server);
  if (!endpoint) return FatalError(endpoint.error().Text());
  a->endpoint = *endpoint;

  for (const Tunnel& t : a->cfg.tunnels) {
    // An empty name, or a name seen twice, ends the run before any session starts.
    if (t.name.empty() || a->tunnels.count(t.name)) {
      return FatalError("tunnel name " + base::Quote(t.name) + " is empty or used twice");
    }
    a->tunnels[t.name] = newTunnel(*a, t);
  }
  // Replays started from the inspector end, at the latest, with the run.
  struct StopReplays {
    agent& a;
    // Runs on every return from Run after this point, including the fatal ones.
    ~StopReplays() { closeReplays(a); }
  } stop_replays{*a};
  if (a->cfg.inspector) {
    // A weak pointer, so the inspector does not keep the agent alive; after the run, a replay gets
    // the "not open" error.
    std::weak_ptr<agent> weak = a;
    a->cfg.inspector->SetReplayer([weak](std::shared_ptr<const inspector::Exchange> ex) -> base::Error {
      auto live = weak.lock();
      if (!live) return base::Error::New("the tunnel " + base::Quote(ex->tunnel) + " is not open any more");
      return replay(live, std::move(ex));
    });
  }
  if (a->tunnels.empty()) return FatalError("no tunnels configured");

  const Timing& timing = a->cfg.timing;
  std::mt19937_64 rng(std::random_device{}());
  base::Duration delay = timing.first_delay;
  for (;;) {
    base::TimePoint began = base::Now();
    base::Error err = session(*a, stop);
    if (stop.Stopped()) return {};
    if (IsFatal(err)) return err;
    // A session that lasted longer than reset_after starts the back-off over.
    if (base::Now() - began > timing.reset_after) delay = timing.first_delay;

    // The wait falls between half the delay and just under the whole delay. For 2000 ticks, half
    // is 1000 and extra is 0..999, so the wait is 1000..1999 ticks. For 1 tick, both half and
    // extra are 0.
    int64_t half = delay.count() / 2;
    std::uniform_int_distribution<int64_t> extra(0, half > 0 ? half - 1 : 0);
    base::Duration wait(half + extra(rng));
    a->log.Warn("disconnected from the tunnel server, reconnecting",
                {{"in", base::RoundDuration(wait, std::chrono::milliseconds(1))}, {"err", err}});
    if (stop.WaitFor(wait)) return {};
    // The delay doubles after each wait, up to max_delay.
    delay = std::min(delay * 2, timing.max_delay);
  }
}

}  // namespace ironwharf::agent
