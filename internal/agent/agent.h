// The tunnel client's entry point: a run described by one Config, with the callbacks through
// which the agent reports tunnels, requests, notices and a newer version. Run blocks for the
// whole life of the tunnels and reconnects by itself.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/agent/records.h"
#include "internal/base/log.h"
#include "internal/base/stop.h"
#include "internal/inspector/store.h"
#include "internal/proto/messages.h"
#include "internal/transport/mux_config.h"
#include "internal/transport/ws_dial.h"

namespace ironwharf::agent {

// The summary of one served request, passed to OnRequest.
struct Request {
  std::string tunnel;  // the tunnel's name
  std::string method;
  std::string path;    // path and query as received
  int status = 0;      // sent to the visitor; 101 for an upgrade without a recorded status; 0 when nothing was sent
  base::Duration duration{};
  bool replay = false;
};

// The time limits of a run. The defaults are the agent's; tests shorten them.
struct Timing {
  base::Duration dial_timeout = std::chrono::seconds(15);       // dial and upgrade
  base::Duration handshake_timeout = std::chrono::seconds(15);  // Hello and Welcome
  base::Duration admission_timeout = std::chrono::seconds(10);  // a stream's StreamHeader
  base::Duration replay_timeout = std::chrono::seconds(120);
  base::Duration first_delay = std::chrono::milliseconds(500);  // reconnect delays
  base::Duration max_delay = std::chrono::seconds(30);
  base::Duration reset_after = std::chrono::seconds(30);        // a session this long resets the delay
  // The multiplexer's settings; absent: MuxConfig with the run's logger.
  std::optional<transport::MuxSettings> mux;
};

struct Config {
  std::string server;  // the tunnel server as the user gave it
  std::string token;
  std::vector<Tunnel> tunnels;
  std::string version;  // "dev" suppresses the newer-agent report
  std::optional<base::Logger> logger;  // absent: nothing is logged
  // How the WebSocket upgrade is made (trust anchors, verification); absent: the defaults.
  std::shared_ptr<const transport::ws::DialOptions> http_client;
  std::function<void(const std::vector<proto::TunnelInfo>&)> on_connect;
  std::function<void(const Request&)> on_request;
  std::shared_ptr<inspector::Store> inspector;
  std::function<void(const std::string& version)> on_newer_agent;
  std::function<void(const std::string& tunnel, const std::string& text)> on_notice;
  Timing timing;
};

// An error after which the run stops instead of reconnecting; its text is shown unchanged.
base::Error FatalError(std::string msg);
inline bool IsFatal(const base::Error& e) { return e.Is(base::Kind::Fatal); }

// Runs sessions until `stop` fires (success) or a session ends with a FatalError (returned).
base::Error Run(const base::Stop& stop, Config cfg);

}  // namespace ironwharf::agent
