// A tunnel server driven by the test itself, made of the transport's server side: it takes one
// agent, welcomes each tunnel that the Hello asks for under the ID "id-1", "id-2", ..., and then
// lets the test open streams to the agent as it likes (with or without a StreamHeader).
#pragma once

#include <condition_variable>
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

namespace ironwharf::faults {

class HandServer {
 public:
  HandServer() {
    auto ln = net::ListenTCP("127.0.0.1:0");
    if (!ln) throw std::runtime_error(ln.error().Text());
    ln_ = std::move(*ln);
    thread_ = std::jthread([this] { Serve(); });
  }
  ~HandServer() {
    ln_->Close();
    stop_.Cancel();
    thread_ = {};
    std::lock_guard lock(mu_);
    if (mux_) mux_->Close();
  }
  std::string URL() const { return "http://" + ln_->Address().text; }
  // The multiplexer session once the Welcome went out, or null after 20 s.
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
    proto::Welcome welcome;
    int n = 0;
    for (const auto& t : hello.tunnels) {
      proto::TunnelInfo info;
      info.name = t.name;
      info.id = "id-" + std::to_string(++n);
      info.subdomain = t.subdomain.empty() ? t.name : t.subdomain;
      info.url = "http://" + info.subdomain + ".localhost";
      welcome.tunnels.push_back(info);
    }
    if (proto::WriteFrame(**control, welcome)) return;
    std::lock_guard lock(mu_);
    control_ = std::move(*control);
    mux_ = std::move(*mux);
    cv_.notify_all();
  }

  base::Stop stop_;
  std::unique_ptr<net::Listener> ln_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::unique_ptr<transport::mux::Stream> control_;
  std::unique_ptr<transport::mux::Session> mux_;
  std::jthread thread_;
};

}  // namespace ironwharf::faults
