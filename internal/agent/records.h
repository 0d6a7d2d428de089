// The agent's tunnel records: one tunnel as the user configured it (Tunnel), and the agent's
// state for it while a run lasts (tunnel), with the three flags that only go from false to true.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <boost/url/url.hpp>

namespace ironwharf::net {
struct ReverseProxy;
}

namespace ironwharf::agent {

// One tunnel as configured and validated by the command line.
struct Tunnel {
  std::string name;       // not empty, unique within the run
  boost::urls::url upstream;  // the local service, as ParseUpstream made it; never changed
  std::string domain;     // may be empty
  std::string subdomain;  // may be empty
  std::string hostname;   // a full host name of the user's own; may be empty
  bool log_bodies = false;
  bool no_log = false;
  std::vector<std::string> auth;   // "name:password" entries
  std::vector<std::string> allow;  // who may reach the tunnel
  std::string host_header;         // "", "preserve" or "rewrite"
};

// The agent's state for one configured tunnel, shared by the session and by every task that
// serves one of its requests. Made once per run; not movable, since its proxy points back at it.
struct tunnel : Tunnel {
  explicit tunnel(Tunnel t) : Tunnel(std::move(t)) {}
  tunnel(const tunnel&) = delete;
  tunnel& operator=(const tunnel&) = delete;

  // Forwards each request to the upstream; made once per run.
  std::shared_ptr<net::ReverseProxy> proxy;
  // The subdomain of the most recent welcome; only the session task touches it.
  std::string assigned;
  // Set: the local service gets its own host as Host; clear: the visitor's. May go from false to
  // true once while the run lasts (compare-and-set), never back.
  std::atomic<bool> rewrite_host{false};
  // Set once the development-server origin adaptation has been adopted.
  std::atomic<bool> local_origin{false};
  // Set once the notice about a refused hot-reload connection has been given.
  std::atomic<bool> told_next{false};
};

// Switches a flag from false to true; true only for the one caller that changed it.
inline bool SetOnce(std::atomic<bool>& flag) {
  bool expected = false;
  return flag.compare_exchange_strong(expected, true);
}

}  // namespace ironwharf::agent
