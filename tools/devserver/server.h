// The stand-in tunnel server in one object: listens on one public address, takes agents at
// /_ironwharf/agent, serves visitors of SUBDOMAIN.DOMAIN by the Host field and the agent
// downloads on its own host. Tests run it in-process; the ironwharf-devserver program wraps it.
#pragma once

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/log.h"
#include "internal/net/server.h"
#include "tools/devserver/hub.h"
#include "tools/devserver/options.h"

namespace ironwharf::devserver {

class Server {
 public:
  // Listens and starts serving. Fails without a token, and when the address or the TLS files
  // cannot be used.
  static base::Result<std::unique_ptr<Server>> Start(Options opts, base::Logger log);
  ~Server();  // closes
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The address it listens on ("127.0.0.1:41234") and the URL of it ("http://127.0.0.1:41234").
  const std::string& Address() const { return address_; }
  std::string BaseURL() const;
  // The public URL of a tunnel host ("http://shop.localhost:41234").
  std::string URLOf(std::string_view host) const { return hub_->UrlOf(host); }

  // Every agent session that sent a Hello, in order: what it asked for and what it got.
  std::vector<SessionRecord> Sessions() const { return hub_->history.All(); }
  bool WaitSessions(size_t n, base::Duration timeout) const { return hub_->history.WaitCount(n, timeout); }
  bool WaitSessionEnded(uint64_t id, base::Duration timeout) const { return hub_->history.WaitEnded(id, timeout); }
  // How many tunnels are open now.
  size_t OpenTunnels() const { return hub_->registry.Size(); }

  // Stops listening, ends every agent session and visitor connection, and joins every thread.
  void Close();

 private:
  Server() = default;
  void Handle(net::ResponseWriter& w, net::Request& r);

  std::unique_ptr<Hub> hub_;
  std::unique_ptr<net::Listener> listener_;
  std::string address_;
  net::Server http_;
  std::jthread serving_;
};

}  // namespace ironwharf::devserver
