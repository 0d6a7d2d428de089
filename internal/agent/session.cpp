// One connection to the tunnel server: dial, multiplexer, Hello and Welcome, serving, and the
// control loop, with the clean-up in order on every way out.
#include <openssl/sha.h>

#include <thread>

#include <fmt/format.h>

#include "internal/agent/listener.h"
#include "internal/agent/serve.h"
#include "internal/agent/state.h"
#include "internal/base/format.h"
#include "internal/net/server.h"
#include "internal/proto/frame.h"
#include "internal/transport/mux_session.h"
#include "internal/transport/ws_conn.h"
#include "internal/transport/ws_dial.h"

namespace ironwharf::agent {

// Gives "sha256:" followed by 64 lowercase hex digits, hashed from the whole "name:password"
// entry. The Hello carries this digest, not the entry.
std::string authDigest(const std::string& entry) {
  unsigned char sum[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(entry.data()), entry.size(), sum);
  std::string out = "sha256:";
  for (unsigned char b : sum) out += fmt::format("{:02x}", b);
  return out;
}

namespace {

// Tunnels follow the configured order. A subdomain the server assigned earlier is asked for again,
// so a reconnect keeps its address.
proto::Hello makeHello(const agent& a) {
  proto::Hello hello;
  hello.version = 1;
  hello.agent_version = a.cfg.version;
  for (const Tunnel& cfg : a.cfg.tunnels) {
    const tunnel& t = *a.tunnels.at(cfg.name);
    proto::TunnelRequest req;
    req.name = t.name;
    req.proto = "http";
    req.domain = t.domain;
    req.subdomain = t.assigned.empty() ? t.subdomain : t.assigned;
    req.hostname = t.hostname;
    req.log_bodies = t.log_bodies;
    req.no_log = t.no_log;
    req.allow = t.allow;
    for (const std::string& entry : t.auth) req.auth.push_back(authDigest(entry));
    hello.tunnels.push_back(std::move(req));
  }
  return hello;
}

}  // namespace

base::Error session(agent& a, const base::Stop& stop) {
  // 1. Dial, bounded by its own limit.
  base::Stop dial_stop = stop.WithTimeout(a.cfg.timing.dial_timeout);
  // The header is set after the client options are copied, so these two values replace any given
  // there.
  transport::ws::DialOptions opts;
  if (a.cfg.http_client) opts = *a.cfg.http_client;
  opts.header.Set("Authorization", "Bearer " + a.cfg.token);
  opts.header.Set("User-Agent", "ironwharf-agent/" + a.cfg.version);
  auto ws = transport::ws::Dial(dial_stop, a.endpoint, opts);
  if (!ws) {
    // 2. Refusals that reconnecting cannot mend.
    if (const auto* answer = ws.error().Detail<transport::ResponseHead>()) {
      // Only 401, 403 and 404 are fatal; any other refusal returns an ordinary error, and Run
      // reconnects.
      if (answer->status == 401 || answer->status == 403) return FatalError("the server rejected the token");
      if (answer->status == 404) return FatalError(a.cfg.server + " is not an ironwharf agent endpoint");
    }
    return ws.error();
  }

  // 3. Byte stream and multiplexer, both ended with the session.
  base::Stop session_stop = stop.Child();
  transport::MuxSettings settings = a.cfg.timing.mux ? *a.cfg.timing.mux : transport::MuxConfig(a.log);
  auto mux = transport::mux::Session::Client(transport::NetConn(session_stop, std::move(*ws)), settings);
  if (!mux) {
    // Cancelled here because Cleanup does not exist yet on this path.
    session_stop.Cancel();
    return mux.error();
  }
  std::unique_ptr<net::Server> server;
  std::unique_ptr<net::Listener> listener;
  std::jthread serving;
  // Its destructor runs on every return below. It closes the server first so it stops taking
  // streams, then joins the serving thread, then closes the multiplexer, then cancels the session.
  // Early returns are handled: server is null and serving is not joinable there.
  struct Cleanup {
    std::unique_ptr<net::Server>& server;
    std::jthread& serving;
    std::unique_ptr<transport::mux::Session>& mux;
    base::Stop& session_stop;
    ~Cleanup() {
      if (server) server->Close();
      if (serving.joinable()) serving.join();
      mux->Close();
      session_stop.Cancel();
    }
  } cleanup{server, serving, *mux, session_stop};

  // 4. Control stream.
  auto control = (*mux)->Open();
  if (!control) return control.error();
  net::Conn& ctl = **control;

  // 5, 6. Hello and Welcome, within the handshake deadline.
  ctl.SetDeadline(base::Now() + a.cfg.timing.handshake_timeout);
  // The handshake deadline bounds both the write and the read.
  if (base::Error e = proto::WriteFrame(ctl, makeHello(a))) return e;
  proto::Welcome welcome;
  if (base::Error e = proto::ReadFrame(ctl, welcome)) return e;
  // Cleared so the control loop can wait without a limit for the next message.
  ctl.SetDeadline({});

  // 7. Refusal.
  if (!welcome.error.empty()) return FatalError(welcome.error);

  // 8. The tunnels the server opened.
  std::map<std::string, tunnel*> ids;
  for (const proto::TunnelInfo& info : welcome.tunnels) {
    auto it = a.tunnels.find(info.name);
    // An unknown name is not fatal, so Run reconnects; a missing password confirmation is fatal.
    if (it == a.tunnels.end()) return base::Error::New("server opened unknown tunnel " + base::Quote(info.name));
    tunnel& t = *it->second;
    if (!t.auth.empty() && !info.is_protected) {
      return FatalError(
          "the server did not confirm password protection; it needs to be updated before --auth can be used");
    }
    // Remembered so the next Hello asks for the same subdomain.
    t.assigned = info.subdomain;
    ids[info.id] = &t;
  }

  // 9. Report, before any stream is served.
  if (a.cfg.on_connect) a.cfg.on_connect(welcome.tunnels);
  if (a.cfg.inspector) {
    std::vector<inspector::Tunnel> list;
    for (const proto::TunnelInfo& info : welcome.tunnels) {
      list.push_back({info.name, info.url, std::string(a.tunnels.at(info.name)->upstream.buffer()), info.is_protected});
    }
    a.cfg.inspector->SetTunnels(std::move(list));
  }

  // 10. Newer agent, at most once per run.
  if (!welcome.agent_version.empty() && welcome.agent_version != a.cfg.version && a.cfg.version != "dev" &&
      a.cfg.on_newer_agent && !a.told_newer) {
    // told_newer lasts for the run, so the notice comes once even across reconnects; a "dev" agent
    // never gets it.
    a.told_newer = true;
    a.cfg.on_newer_agent(welcome.agent_version);
  }

  // 11. Serve the visitor streams.
  listener = newStreamListener(**mux, a.cfg.timing.admission_timeout);
  server = std::make_unique<net::Server>(handler(a, std::move(ids)));
  // Supplies the tunnel ID string that the handler reads from conn_value.
  server->conn_context = [](net::Conn& c) -> std::any { return connContext(c); };
  base::Logger log = a.log;
  server->error_log = [log](std::string_view line) { log.Debug(line); };
  serving = std::jthread([srv = server.get(), l = listener.get()] { srv->Serve(*l); });

  // 12. Control loop.
  for (;;) {
    proto::Message msg;
    // Any read failure ends the session, and messages other than "goodbye" are skipped. A final
    // goodbye is fatal; any other goodbye lets Run reconnect.
    if (base::Error e = proto::ReadFrame(ctl, msg)) return base::Error::Wrap("connection lost", e);
    if (msg.type != "goodbye") continue;
    if (msg.final) return FatalError("the server closed the tunnel: " + msg.reason);
    return base::Error::New("the server closed the session: " + msg.reason);
  }
}

}  // namespace ironwharf::agent
