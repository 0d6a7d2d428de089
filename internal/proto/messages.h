// The control messages that the agent and the tunnel server exchange as frames: Hello (agent),
// Welcome and Message (server, control stream), StreamHeader (server, head of every visitor
// stream), and the tunnel entries inside Hello and Welcome. Plain data.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ironwharf::proto {

// One tunnel as the agent asks for it.
struct TunnelRequest {
  std::string name{};
  std::string proto{};      // always "http"
  std::string domain{};
  std::string subdomain{};  // after a reconnection, the one assigned in the previous session
  std::string hostname{};
  bool log_bodies = false;
  bool no_log = false;
  std::vector<std::string> allow{};
  std::vector<std::string> auth{};  // "sha256:" and 64 lower-case hex digits each
  friend bool operator==(const TunnelRequest&, const TunnelRequest&) = default;
};

// The agent's first frame on the control stream.
struct Hello {
  int64_t version = 0;  // protocol version; the agent sends 1
  std::string agent_version{};
  std::vector<TunnelRequest> tunnels{};
  friend bool operator==(const Hello&, const Hello&) = default;
};

// One tunnel as the server opened it.
struct TunnelInfo {
  std::string name{};
  std::string id{};  // carried by every StreamHeader of the tunnel
  std::string url{};
  std::string domain{};
  std::string subdomain{};
  std::string logging{};  // "off", "requests" or "bodies"
  bool is_protected = false;  // "protected": the password protection asked for applies
  std::string access{};
  friend bool operator==(const TunnelInfo&, const TunnelInfo&) = default;
};

// The server's answer to Hello. A non-empty error refuses the session.
struct Welcome {
  std::string error{};
  std::vector<TunnelInfo> tunnels{};
  std::string agent_version{};  // the version the server offers for download
  friend bool operator==(const Welcome&, const Welcome&) = default;
};

// A later frame from the server on the control stream; only "goodbye" has an effect.
struct Message {
  std::string type{};
  std::string reason{};
  bool final = false;  // with "goodbye": closed for good, do not reconnect
  friend bool operator==(const Message&, const Message&) = default;
};

// The first frame of every stream the server opens: the ID of the stream's tunnel.
struct StreamHeader {
  std::string tunnel{};
  friend bool operator==(const StreamHeader&, const StreamHeader&) = default;
};

}  // namespace ironwharf::proto
