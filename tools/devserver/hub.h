// What the parts of the server share: the settings, the logger, the open tunnels and the
// record of agent sessions (what each Hello asked for, what its Welcome gave).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/log.h"
#include "internal/proto/messages.h"
#include "tools/devserver/options.h"
#include "tools/devserver/registry.h"

namespace ironwharf::devserver {

struct SessionRecord {
  uint64_t id = 0;
  std::string remote;     // the agent's address
  proto::Hello hello;     // as the agent sent it
  proto::Welcome welcome; // as the server answered
  bool ended = false;
  std::string end;        // why the session ended
};

class History {
 public:
  void Begin(SessionRecord r);
  void End(uint64_t id, std::string why);
  std::vector<SessionRecord> All() const;
  // Waits until at least n sessions have begun; false when the time ran out first.
  bool WaitCount(size_t n, base::Duration timeout) const;
  // Waits until session id has ended; false when the time ran out first.
  bool WaitEnded(uint64_t id, base::Duration timeout) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<SessionRecord> records_;
};

struct Hub {
  Hub(Options o, base::Logger l, std::string scheme_, std::string port_);

  // "http://HOST:PORT", without the port when it is the scheme's own.
  std::string UrlOf(std::string_view host) const;

  const Options opts;
  const base::Logger log;
  const std::string scheme;  // "http" or "https"
  const std::string port;
  Registry registry;
  History history;
  std::atomic<uint64_t> next_session{1};
  std::atomic<bool> dropped_once{false};  // --drop-after has dropped a session
};

}  // namespace ironwharf::devserver
