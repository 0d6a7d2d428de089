/*
 * Serves one agent connection, from the HTTP request to the end of its session. ServeAgent applies
 * the --refuse switch and the token check, takes over the connection, upgrades it and runs a
 * Session on the calling thread. Session::Run starts the multiplexer's server side and ties the
 * session's stop to it. Handshake accepts the control stream, reads the Hello, claims tunnels in
 * the hub's registry and writes the Welcome. Hold then waits for the agent to leave or for a
 * goodbye or drop timer to fire, and Run releases the tunnels, closes the multiplexer and, for a
 * recorded session, logs and records why it ended.
 */
#include "tools/devserver/agent_session.h"

#include <fmt/format.h>

#include "internal/base/format.h"
#include "internal/proto/frame.h"
#include "internal/transport/mux_session.h"
#include "internal/transport/ws_conn.h"
#include "internal/transport/ws_handshake.h"
#include "tools/devserver/credentials.h"
#include "tools/devserver/downloads.h"
#include "tools/devserver/welcome.h"

namespace ironwharf::devserver {

using base::Error;
using namespace std::chrono_literals;

namespace {

// How long an agent has to open its control stream and send its Hello, and how long writing
// a frame to it may take.
constexpr base::Duration kHandshakeTime = 15s;
// How long the server waits for an agent to close by itself after a refusal or a goodbye.
constexpr base::Duration kLingerTime = 5s;

// One agent connection, alive only while Run runs; tunnels_ holds the registry entries it must
// hand back before it goes.
class Session {
 public:
  // Each session takes the hub counter's previous value as its id, so concurrent sessions get
  // distinct ids; tunnels, log lines and history entries carry it.
  Session(Hub& hub, std::string remote) : hub_(hub), remote_(std::move(remote)), id_(hub.next_session.fetch_add(1)) {}

  void Run(transport::ws::WebSocket ws, const base::Stop& parent);

 private:
  // Reads the Hello and answers it; false when the session cannot go on.
  bool Handshake(transport::mux::Session& mux);
  void LogHello(const proto::Hello& hello, const proto::Welcome& welcome);
  // Waits for the end of the session, firing the fault switches on the way.
  void Hold();
  bool WriteControl(const proto::Message& m);
  // Hold, Handshake and Run may all call this; the list is emptied each time, so a later call
  // passes an empty list.
  void Release() {
    hub_.registry.Release(tunnels_);
    tunnels_.clear();
  }

  Hub& hub_;
  const std::string remote_;
  const uint64_t id_;
  base::Stop stop_;
  // Shared because each claimed tunnel is also given this pointer in Handshake.
  std::shared_ptr<transport::mux::Session> mux_;
  std::unique_ptr<transport::mux::Stream> ctl_;
  std::vector<std::shared_ptr<const Tunnel>> tunnels_;
  // Set once the session is in the hub's history; only then does Run log and record its end.
  bool recorded_ = false;
  std::string why_;  // why the server ended the session, when it did
};

void Session::Run(transport::ws::WebSocket ws, const base::Stop& parent) {
  base::TimePoint began = base::Now();
  // A child of the request's stop, so stopping the server also ends this session.
  stop_ = parent.Child();
  transport::MuxSettings settings = transport::DefaultMuxSettings();
  settings.logger = hub_.log;
  auto started = transport::mux::Session::Server(transport::NetConn(stop_, std::move(ws)), settings);
  if (!started) {
    hub_.log.Error("cannot start the multiplexer", {{"remote", remote_}, {"err", started.error()}});
    return;
  }
  mux_ = std::move(*started);
  {
    // The session is over as soon as the multiplexer is.
    auto done = mux_->Done().OnStop([stop = stop_] { stop.Cancel(); });
    // Hold runs only after a Welcome without error was written; every other outcome goes straight
    // to the cleanup below.
    if (Handshake(*mux_)) Hold();
    // The tunnels go before the multiplexer closes, so their subdomains are free again once the
    // connection is gone.
    Release();
    mux_->Close();
    stop_.Cancel();
  }
  // Sessions that failed before a Hello was read were never recorded; their failure is already
  // logged as a warning.
  if (!recorded_) return;
  // The server's own reason comes first; otherwise a stopped server, then a multiplexer error
  // other than end of data, and last a plain end of data, which means the agent left.
  std::string why = why_;
  if (why.empty()) {
    if (parent.Stopped()) {
      why = "the server is closing";
    } else if (Error e = mux_->Err(); e && !e.Is(base::Kind::EndOfData)) {
      why = "connection lost: " + e.Text();
    } else {
      why = "the agent disconnected";
    }
  }
  hub_.log.Info("agent session ended",
                {{"session", id_}, {"reason", why}, {"duration", base::RoundDuration(base::Now() - began, 1ms)}});
  hub_.history.End(id_, why);
}

bool Session::Handshake(transport::mux::Session& mux) {
  // The control stream has to come within the handshake time; the deadline closes the
  // connection, which ends the wait.
  base::Stop limit = stop_.WithTimeout(kHandshakeTime);
  auto reg = limit.OnStop([stop = stop_] {
    stop.Cancel(Error::New("the agent opened no control stream in time", base::Kind::Timeout));
  });
  auto ctl = mux.Accept();
  // The callback is dropped as soon as Accept returns, so the timeout cannot cancel a session
  // whose control stream came in time.
  reg.Reset();
  if (!ctl) {
    hub_.log.Warn("agent opened no control stream", {{"session", id_}, {"remote", remote_}, {"err", ctl.error()}});
    return false;
  }
  ctl_ = std::move(*ctl);
  ctl_->SetDeadline(base::Now() + kHandshakeTime);
  proto::Hello hello;
  if (Error e = proto::ReadFrame(*ctl_, hello)) {
    hub_.log.Warn("agent sent no hello", {{"session", id_}, {"remote", remote_}, {"err", e}});
    return false;
  }

  // The refusal reason is taken in order: the --welcome-error switch, then an invalid request in
  // the Hello, then a failed claim; tunnels are granted only when all three pass.
  proto::Welcome welcome;
  if (!hub_.opts.welcome_error.empty()) {
    welcome.error = hub_.opts.welcome_error;
  } else if (auto wants = WantsOf(hello, hub_.opts); !wants) {
    welcome.error = wants.error().Text();
  } else {
    // Each wanted tunnel is stamped with this session's id and multiplexer before the claim, so
    // the registry entries point back to this connection.
    for (auto& w : *wants) {
      w.tunnel.session = id_;
      w.tunnel.mux = mux_;
    }
    auto claimed = hub_.registry.Claim(std::move(*wants));
    if (!claimed) {
      welcome.error = claimed.error().Text();
    } else {
      tunnels_ = std::move(*claimed);
      for (const auto& t : tunnels_) welcome.tunnels.push_back(InfoOf(*t));
      welcome.agent_version = OfferedVersion(hub_.opts.downloads, hub_.log);
    }
  }
  LogHello(hello, welcome);
  // Recorded whether or not the Welcome refuses, so refused Hellos are in the history too; End
  // fills in the reason later.
  hub_.history.Begin(SessionRecord{id_, remote_, hello, welcome, false, ""});
  recorded_ = true;

  Error e = proto::WriteFrame(*ctl_, welcome);
  // The control stream lives on after the Welcome, so the handshake deadline is reset here.
  ctl_->SetDeadline({});
  if (e) {
    why_ = "cannot write the welcome: " + e.Text();
    return false;
  }
  // A refused agent gets kLingerTime to hang up by itself; WaitFor returns early when the
  // session's stop is cancelled, and otherwise Run closes the connection afterwards.
  if (!welcome.error.empty()) {
    why_ = "welcome refused: " + welcome.error;
    Release();
    stop_.WaitFor(kLingerTime);
    return false;
  }
  return true;
}

void Session::LogHello(const proto::Hello& hello, const proto::Welcome& welcome) {
  hub_.log.Info("agent connected", {{"session", id_},
                                    {"remote", remote_},
                                    {"agent_version", hello.agent_version},
                                    {"tunnels", static_cast<int64_t>(hello.tunnels.size())}});
  // Requests are matched by name against the granted tunnels; those that got nothing, as in every
  // refused Welcome, are logged as "tunnel requested" so what was asked for is still on record.
  for (const auto& req : hello.tunnels) {
    const proto::TunnelInfo* got = nullptr;
    for (const auto& info : welcome.tunnels) {
      if (info.name == req.name) got = &info;
    }
    if (!got) {
      hub_.log.Info("tunnel requested", {{"session", id_},
                                         {"tunnel", req.name},
                                         {"requested", req.subdomain},
                                         {"hostname", req.hostname}});
      continue;
    }
    hub_.log.Info("tunnel opened", {{"session", id_},
                                    {"tunnel", req.name},
                                    {"requested", req.subdomain},
                                    {"hostname", req.hostname},
                                    {"subdomain", got->subdomain},
                                    {"url", got->url},
                                    {"id", got->id},
                                    {"logging", got->logging},
                                    {"protected", got->is_protected},
                                    {"access", got->access}});
  }
  if (!welcome.error.empty()) hub_.log.Warn("welcome refused", {{"session", id_}, {"error", welcome.error}});
}

bool Session::WriteControl(const proto::Message& m) {
  // The write deadline keeps a stalled agent from holding Hold forever; it is reset after the
  // write.
  ctl_->SetWriteDeadline(base::Now() + kHandshakeTime);
  Error e = proto::WriteFrame(*ctl_, m);
  ctl_->SetWriteDeadline({});
  if (e) hub_.log.Warn("cannot write to the agent", {{"session", id_}, {"err", e}});
  return !e;
}

void Session::Hold() {
  const Options& o = hub_.opts;
  // Both fault timers count from the Welcome, not from the connection.
  base::TimePoint welcomed = base::Now();
  std::optional<base::TimePoint> goodbye_at, drop_at;
  if (!o.goodbye.empty()) goodbye_at = welcomed + o.goodbye_after;
  // Without drop_every, only the first session on the hub to reach this point is dropped, since
  // exchange(true) returns false just once; with drop_after 100ms and two agents, the first is cut
  // 100ms after its Welcome and the second never is.
  if (o.drop_after && (o.drop_every || !hub_.dropped_once.exchange(true))) drop_at = welcomed + *o.drop_after;

  for (;;) {
    std::optional<base::TimePoint> next;
    // The earlier of the pending timers is waited for; with neither, the session lasts until its
    // stop is cancelled.
    for (const auto& t : {goodbye_at, drop_at}) {
      if (t && (!next || *t < *next)) next = t;
    }
    if (!next) {
      stop_.Wait();
      return;
    }
    // True means the session ended before the timer, so there is nothing left to fire.
    if (stop_.WaitUntil(*next)) return;
    base::TimePoint now = base::Now();
    // When both timers are due at once, the drop wins and no goodbye is sent.
    if (drop_at && *drop_at <= now) {
      // The tunnels go first, so that a reconnecting agent finds its subdomain free.
      Release();
      why_ = "dropped (--drop-after)";
      hub_.log.Info("dropping the agent's connection", {{"session", id_}});
      stop_.Cancel(Error::New("dropped by the server"));
      return;
    }
    if (goodbye_at && *goodbye_at <= now) {
      Release();
      why_ = fmt::format("goodbye sent ({}): {}", o.goodbye_final ? "final" : "not final", o.goodbye);
      hub_.log.Info("saying goodbye", {{"session", id_}, {"reason", o.goodbye}, {"final", o.goodbye_final}});
      // If the write fails or the agent stays past kLingerTime, returning lets Run close the
      // connection itself.
      if (WriteControl(proto::Message{"goodbye", o.goodbye, o.goodbye_final})) stop_.WaitFor(kLingerTime);
      return;
    }
  }
}

}  // namespace

void ServeAgent(Hub& hub, net::ResponseWriter& w, net::Request& r) {
  const Options& o = hub.opts;
  // The --refuse switch comes before the token check, so every agent gets that status whatever it
  // sends, and no session starts.
  if (o.refuse_status != 0) {
    hub.log.Info("agent refused", {{"remote", r.remote_addr}, {"status", o.refuse_status}, {"reason", "--refuse"}});
    net::WriteError(w, fmt::format("{} {}", o.refuse_status, net::StatusText(o.refuse_status)), o.refuse_status);
    return;
  }
  if (!TokenAccepted(o.tokens, r.header)) {
    hub.log.Warn("agent refused", {{"remote", r.remote_addr}, {"status", 401}, {"reason", "invalid or missing token"}});
    w.Header().Set("WWW-Authenticate", "Bearer realm=\"ironwharf\"");
    net::WriteError(w, "401 Unauthorized: invalid or missing token", 401);
    return;
  }
  transport::RequestHead head{r.method, r.target, r.proto, r.header};
  head.header.Set("Host", r.host);
  // Once hijacked, the connection is no longer answered through w; errors from here on are only
  // logged.
  auto conn = net::Hijack(w);
  if (!conn) {
    hub.log.Error("cannot take over the agent's connection", {{"remote", r.remote_addr}, {"err", conn.error()}});
    return;
  }
  // A request that is no valid upgrade is answered here, with the reason.
  auto ws = transport::ws::AcceptUpgrade(std::move(*conn), head, "");
  if (!ws) {
    hub.log.Warn("agent upgrade refused", {{"remote", r.remote_addr}, {"err", ws.error()}});
    return;
  }
  // Blocks this request's thread until the session ends; the request's stop becomes the session's
  // parent.
  Session(hub, r.remote_addr).Run(std::move(*ws), r.stop);
}

}  // namespace ironwharf::devserver
