// A tunnel server driven by the test itself, made of the transport's server side, for the
// answers the stand-in server never gives: it takes one agent, reads its Hello and answers with
// the Welcome the test chooses; then the test drives the multiplexer session (opening streams
// with or without a StreamHeader, with unknown tunnel IDs, ...).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "internal/base/stop.h"
#include "internal/net/tcp.h"
#include "internal/proto/frame.h"
#include "internal/transport/http_head.h"
#include "internal/transport/mux_session.h"
#include "internal/transport/ws_conn.h"

namespace ironwharf::agent::testing {

// Welcomes every tunnel of the Hello under the IDs "id-1", "id-2", ... at NAME.localhost (or its
// subdomain); `confirm` marks the tunnels with a password as protected.
inline proto::Welcome WelcomeAll(const proto::Hello& hello, bool confirm) {
  proto::Welcome w;
  int n = 0;
  for (const auto& t : hello.tunnels) {
    proto::TunnelInfo info;
    info.name = t.name;
    info.id = "id-" + std::to_string(++n);
    info.subdomain = t.subdomain.empty() ? t.name : t.subdomain;
    info.url = "http://" + info.subdomain + ".localhost";
    info.is_protected = confirm && !t.auth.empty();
    w.tunnels.push_back(info);
  }
  return w;
}

class HandServer {
 public:
  using Answer = std::function<proto::Welcome(const proto::Hello&)>;
  explicit HandServer(Answer answer = [](const proto::Hello& h) { return WelcomeAll(h, true); })
      : answer_(std::move(answer)) {
    auto ln = net::ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(ln) << ln.error().Text();
    if (ln) ln_ = std::move(*ln);
    if (ln_) thread_ = std::jthread([this] { Serve(); });
  }
  ~HandServer() {
    if (ln_) ln_->Close();
    stop_.Cancel();
    thread_ = {};
    std::lock_guard lock(mu_);
    if (mux_) mux_->Close();
  }
  std::string URL() const { return "http://" + ln_->Address().text; }
  // The multiplexer session once the Welcome went out, or null after a generous wait.
  transport::mux::Session* WaitSession() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(20), [&] { return mux_ != nullptr; });
    return mux_.get();
  }

 private:
  void Serve() {
    auto c = ln_->Accept();
    if (!c) return;
    std::string buffered;
    auto head = transport::ReadRequestHead(**c, buffered);
    if (!head) return;
    auto ws = transport::ws::AcceptUpgrade(std::move(*c), *head, std::move(buffered));
    if (!ws) return;
    auto mux = transport::mux::Session::Server(transport::NetConn(stop_, std::move(*ws)),
                                               transport::DefaultMuxSettings());
    if (!mux) return;
    auto control = (*mux)->Accept();
    if (!control) return;
    proto::Hello hello;
    if (proto::ReadFrame(**control, hello)) return;
    if (proto::WriteFrame(**control, answer_(hello))) return;
    std::lock_guard lock(mu_);
    control_ = std::move(*control);
    mux_ = std::move(*mux);
    cv_.notify_all();
  }

  Answer answer_;
  base::Stop stop_;
  std::unique_ptr<net::Listener> ln_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::unique_ptr<transport::mux::Stream> control_;
  std::unique_ptr<transport::mux::Session> mux_;
  std::jthread thread_;
};

}  // namespace ironwharf::agent::testing
