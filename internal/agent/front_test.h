// For the agent's proxy tests: a tunnel record over a real upstream URL, and the visitor's side
// of a tunnel — our HTTP server on loopback that serves every request through the tunnel's
// upstream proxy behind a statusWriter and remembers how each request ended.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/agent/addresses.h"
#include "internal/agent/records.h"
#include "internal/agent/upstream.h"
#include "internal/net/reverse_proxy.h"
#include "internal/net/testing_test.h"

namespace ironwharf::agent::testing {

inline std::unique_ptr<tunnel> MakeTunnel(std::string_view target, bool rewrite_host) {
  Tunnel cfg;
  cfg.name = "web";
  auto u = ParseUpstream(target);
  EXPECT_TRUE(u) << u.error().Text();
  if (u) cfg.upstream = *u;
  auto t = std::make_unique<tunnel>(std::move(cfg));
  t->rewrite_host = rewrite_host;
  return t;
}

// Counts the notices a callback raised and keeps their hosts.
struct Notices {
  std::mutex mu;
  std::vector<std::string> hosts;
  HostCallback Callback() {
    return [this](const std::string& host) {
      std::lock_guard lock(mu);
      hosts.push_back(host);
    };
  }
  std::vector<std::string> Hosts() {
    std::lock_guard lock(mu);
    return hosts;
  }
};

class Front {
 public:
  struct Served {
    net::ProxyOutcome outcome;
    int status;
    base::Error err;
  };

  explicit Front(tunnel& t) : t_(&t) {
    server_ = std::make_unique<net::testing::TestServer>([this](net::ResponseWriter& w, net::Request& r) {
      statusWriter sw(w);
      net::ProxyOutcome o = t_->proxy->ServeHTTP(sw, r);
      std::lock_guard lock(mu_);
      served_.push_back({o, sw.status, sw.err});
    });
  }
  const std::string& addr() const { return server_->addr(); }
  // Closes the server, so that every request has finished, and gives how they ended.
  std::vector<Served> Close() {
    server_->Close();
    std::lock_guard lock(mu_);
    return served_;
  }

 private:
  tunnel* t_;
  std::mutex mu_;
  std::vector<Served> served_;
  std::unique_ptr<net::testing::TestServer> server_;
};

}  // namespace ironwharf::agent::testing
