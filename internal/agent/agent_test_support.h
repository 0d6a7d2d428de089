// Helpers for the agent's end-to-end tests: a stand-in tunnel server, a local service, an
// agent run in a thread of its own, and curl as the visitor.
#pragma once

#include <dirent.h>
#include <openssl/sha.h>
#include <stdio.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/agent/addresses.h"
#include "internal/agent/agent.h"
#include "internal/net/testing_test.h"
#include "tools/devserver/server.h"

namespace ironwharf::agent::testing {

using namespace std::chrono_literals;
using net::testing::TestServer;

inline const std::string kToken = "agent-token-for-tests";

// Counts of what the process holds, to find leaks across many sessions.
inline size_t CountDir(const char* path) {
  size_t n = 0;
  if (DIR* d = opendir(path)) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}
inline size_t OpenFDs() { return CountDir("/proc/self/fd"); }
inline size_t Threads() { return CountDir("/proc/self/task"); }

inline std::string Sha256Hex(std::string_view data) {
  unsigned char sum[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), sum);
  std::string out;
  for (unsigned char b : sum) out += fmt::format("{:02x}", b);
  return out;
}

// Runs a shell command and gives its standard output and exit status.
struct Shell {
  std::string out;
  int status = -1;
};
inline Shell RunShell(const std::string& cmd) {
  Shell r;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// A file with the given bytes, removed with the object.
class TempFile {
 public:
  explicit TempFile(const std::string& data) {
    char tmpl[] = "/tmp/iwagentXXXXXX";
    int fd = mkstemp(tmpl);
    path_ = tmpl;
    size_t done = 0;
    while (fd >= 0 && done < data.size()) {
      ssize_t n = ::write(fd, data.data() + done, data.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    if (fd >= 0) ::close(fd);
  }
  ~TempFile() { ::unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline std::unique_ptr<devserver::Server> StartDevserver(devserver::Options opts = {}) {
  opts.addr = "127.0.0.1:0";
  if (opts.tokens.empty()) opts.tokens = {kToken};
  auto s = devserver::Server::Start(std::move(opts), base::Logger::Discard());
  EXPECT_TRUE(s) << s.error().Text();
  return s ? std::move(*s) : nullptr;
}

inline Tunnel MakeTunnel(std::string name, const std::string& target, std::string subdomain = "") {
  Tunnel t;
  t.name = std::move(name);
  auto up = ParseUpstream(target);
  EXPECT_TRUE(up) << up.error().Text();
  if (up) t.upstream = *up;
  t.subdomain = std::move(subdomain);
  return t;
}

// One agent run in a thread of its own, with everything its callbacks saw.
class AgentRun {
 public:
  explicit AgentRun(Config cfg) {
    cfg.on_connect = [this](const std::vector<proto::TunnelInfo>& infos) {
      std::lock_guard lock(mu_);
      connects_.push_back(infos);
      cv_.notify_all();
    };
    cfg.on_request = [this](const Request& r) {
      std::lock_guard lock(mu_);
      requests_.push_back(r);
      cv_.notify_all();
    };
    cfg.on_notice = [this](const std::string& tunnel, const std::string& text) {
      std::lock_guard lock(mu_);
      notices_.push_back(tunnel + ": " + text);
    };
    if (cfg.version.empty()) cfg.version = "0.1.0";
    thread_ = std::jthread([this, cfg = std::move(cfg)]() mutable {
      base::Error e = Run(stop_, std::move(cfg));
      std::lock_guard lock(mu_);
      result_ = e;
      finished_ = true;
      cv_.notify_all();
    });
  }
  ~AgentRun() { Stop(); }

  void Stop() {
    stop_.Cancel();
    if (thread_.joinable()) thread_.join();
  }
  // Waits for the run to return; false if it is still running after the timeout.
  bool WaitFinished(base::Duration timeout, base::Error* result = nullptr) {
    std::unique_lock lock(mu_);
    bool ok = cv_.wait_for(lock, timeout, [&] { return finished_; });
    if (ok && result) *result = result_;
    return ok;
  }
  // The tunnels of the n-th welcome (1-based), waiting for it.
  std::vector<proto::TunnelInfo> WaitConnect(size_t n = 1, base::Duration timeout = 20s) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return connects_.size() >= n || finished_; });
    EXPECT_GE(connects_.size(), n) << "no welcome; run result: " << result_.Text();
    return connects_.size() >= n ? connects_[n - 1] : std::vector<proto::TunnelInfo>{};
  }
  std::vector<Request> WaitRequests(size_t n, base::Duration timeout = 20s) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
    return requests_;
  }
  std::vector<Request> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::vector<std::string> Notices() {
    std::lock_guard lock(mu_);
    return notices_;
  }
  size_t Connects() {
    std::lock_guard lock(mu_);
    return connects_.size();
  }

 private:
  base::Stop stop_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::vector<proto::TunnelInfo>> connects_;
  std::vector<Request> requests_;
  std::vector<std::string> notices_;
  bool finished_ = false;
  base::Error result_;
  std::jthread thread_;
};

// A Config for one run against the stand-in server, with short reconnect delays.
inline Config TestConfig(const devserver::Server& server, std::vector<Tunnel> tunnels,
                         std::shared_ptr<inspector::Store> store = nullptr) {
  Config cfg;
  cfg.server = server.BaseURL();
  cfg.token = kToken;
  cfg.tunnels = std::move(tunnels);
  cfg.inspector = std::move(store);
  cfg.timing.first_delay = 20ms;
  cfg.timing.max_delay = 100ms;
  return cfg;
}

}  // namespace ironwharf::agent::testing
