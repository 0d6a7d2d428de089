// The state of one run, shared by the run loop, the sessions, the serving tasks and the replays.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/agent/agent.h"

namespace ironwharf::agent {

struct agent {
  Config cfg;
  base::Logger log;
  std::string endpoint;
  // All configured tunnels by name; filled before the first session, read-only afterwards.
  std::map<std::string, std::unique_ptr<tunnel>> tunnels;
  bool told_newer = false;  // only the session task touches it

  // Replays run in threads of their own, stopped and joined when the run ends.
  base::Stop replays_stop;
  std::mutex replays_mu;
  bool replays_closed = false;
  struct replayTask {
    std::shared_ptr<std::atomic<bool>> finished;
    std::jthread thread;
  };
  std::vector<replayTask> replays;
};

// Raises a notice about the tunnel: OnNotice, or a warning line when there is none.
void notice(const agent& a, const tunnel& t, const std::string& text);

// The tunnel's state with its upstream proxy attached.
std::unique_ptr<tunnel> newTunnel(agent& a, const Tunnel& t);

// One connection to the tunnel server, from the dial to its end. Never returns success.
base::Error session(agent& a, const base::Stop& stop);

// "sha256:" and the lower-case hex SHA-256 of a credential's exact bytes.
std::string authDigest(const std::string& entry);

// Sends a recorded exchange to the local service again, in a thread of its own.
base::Error replay(const std::shared_ptr<agent>& a, std::shared_ptr<const inspector::Exchange> ex);
// Stops running replays and joins their threads; later replays are refused.
void closeReplays(agent& a);

}  // namespace ironwharf::agent
