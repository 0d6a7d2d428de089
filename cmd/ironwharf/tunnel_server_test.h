// A tunnel server for tests of the tunnel run, on the loopback address: it takes the agent's
// WebSocket upgrade, runs the multiplexer's server side, reads the Hello, answers with the
// Welcome that the test chooses, keeps the session, and sends visitor requests down a tunnel.
// It records the token of every upgrade request and every Hello.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/net/server.h"
#include "internal/net/tcp.h"
#include "internal/proto/frame.h"
#include "internal/proto/messages.h"
#include "internal/transport/http_head.h"
#include "internal/transport/mux_config.h"
#include "internal/transport/mux_session.h"
#include "internal/transport/ws_conn.h"
#include "internal/transport/ws_handshake.h"

namespace ironwharf::testing {

class TunnelServer {
 public:
  using Answer = std::function<proto::Welcome(const proto::Hello&)>;

  explicit TunnelServer(Answer answer) : answer_(std::move(answer)) {
    auto l = net::ListenTCP("127.0.0.1", "0");
    EXPECT_TRUE(l) << l.error().Text();
    listener_ = std::move(*l);
    http_.handler = [this](net::ResponseWriter& w, net::Request& r) { Serve(w, r); };
    serving_ = std::jthread([this] { (void)http_.Serve(*listener_); });
  }
  ~TunnelServer() {
    http_.Close();
    if (serving_.joinable()) serving_.join();
  }

  std::string BaseURL() const { return "http://" + listener_->Address().text; }

  std::vector<std::string> Tokens() const {
    std::lock_guard lock(mu_);
    return tokens_;
  }
  std::vector<proto::Hello> Hellos() const {
    std::lock_guard lock(mu_);
    return hellos_;
  }
  // Sends a visitor's raw HTTP request down the tunnel with the ID on the newest session and
  // gives the raw answer (the request should ask to close the connection).
  std::string Visit(const std::string& tunnel_id, const std::string& request) {
    std::shared_ptr<transport::mux::Session> mux;
    {
      std::lock_guard lock(mu_);
      if (sessions_.empty()) return "(no session)";
      mux = sessions_.back();
    }
    auto stream = mux->Open();
    if (!stream) return "(open: " + stream.error().Text() + ")";
    if (auto e = proto::WriteFrame(**stream, proto::StreamHeader{tunnel_id})) return "(header: " + e.Text() + ")";
    if (auto w = (*stream)->Write(request); !w) return "(write: " + w.error().Text() + ")";
    (*stream)->SetReadDeadline(base::Now() + std::chrono::seconds(30));
    std::string answer;
    std::byte buf[4096];
    for (;;) {
      auto n = (*stream)->Read(buf);
      if (!n) break;
      answer.append(reinterpret_cast<const char*>(buf), *n);
    }
    (*stream)->Close();
    return answer;
  }

 private:
  void Serve(net::ResponseWriter& w, net::Request& r) {
    {
      std::lock_guard lock(mu_);
      tokens_.push_back(r.header.Get("Authorization"));
    }
    transport::RequestHead head{r.method, r.target, r.proto, r.header};
    head.header.Set("Host", r.host);
    auto conn = net::Hijack(w);
    if (!conn) return;
    auto ws = transport::ws::AcceptUpgrade(std::move(*conn), head, "");
    if (!ws) return;
    auto started = transport::mux::Session::Server(transport::NetConn(r.stop, std::move(*ws)),
                                                   transport::DefaultMuxSettings());
    if (!started) return;
    std::shared_ptr<transport::mux::Session> mux = std::move(*started);
    auto ctl = mux->Accept();
    if (!ctl) return;
    proto::Hello hello;
    if (proto::ReadFrame(**ctl, hello)) return;
    proto::Welcome welcome = answer_(hello);
    // Recorded before the agent can read the welcome, so that a test that reacts to the
    // agent's output finds the session.
    {
      std::lock_guard lock(mu_);
      hellos_.push_back(hello);
      sessions_.push_back(mux);
    }
    if (proto::WriteFrame(**ctl, welcome)) return;
    // Held until the agent goes or the server closes.
    base::Stop hold = r.stop.Child();
    auto done = mux->Done().OnStop([hold] { hold.Cancel(); });
    hold.Wait();
    mux->Close();
  }

  Answer answer_;
  std::unique_ptr<net::Listener> listener_;
  net::Server http_;
  std::jthread serving_;
  mutable std::mutex mu_;
  std::vector<std::string> tokens_;
  std::vector<proto::Hello> hellos_;
  std::vector<std::shared_ptr<transport::mux::Session>> sessions_;
};

// A Welcome that opens every tunnel asked for, as https://NAME.tunnels.test with the ID
// "id-NAME", confirming access limits and logging as asked.
inline proto::Welcome OpenAll(const proto::Hello& hello) {
  proto::Welcome w;
  for (const auto& t : hello.tunnels) {
    proto::TunnelInfo i;
    i.name = t.name;
    i.id = "id-" + t.name;
    i.url = "https://" + t.name + ".tunnels.test";
    i.subdomain = t.name;
    i.logging = t.no_log ? "off" : t.log_bodies ? "bodies" : "requests";
    i.is_protected = !t.auth.empty();
    for (const auto& a : t.allow) i.access += (i.access.empty() ? "only " : ", ") + a;
    w.tunnels.push_back(i);
  }
  return w;
}

}  // namespace ironwharf::testing
