// Visitors of the tunnels: each visitor connection gets its own stream to the agent (opened at
// its first request, kept for the next ones), every request is checked against the tunnel's
// address rules and passwords, forwarded with X-Forwarded-For, -Host and -Proto, and its
// answer streamed back; upgrades become a two-way copy. One log line per request.
#pragma once

#include <any>
#include <memory>
#include <mutex>

#include "internal/net/client.h"
#include "internal/net/conn.h"
#include "internal/net/http.h"
#include "tools/devserver/hub.h"

namespace ironwharf::devserver {

// An accepted connection that also owns the transport carrying its requests to the agents.
// Everything else passes straight to the connection. Closing it closes the transport, whose
// idle streams then end.
class VisitorConn final : public net::Conn {
 public:
  VisitorConn(std::unique_ptr<net::Conn> inner, Hub& hub) : inner_(std::move(inner)), hub_(hub) {}
  ~VisitorConn() override { Close(); }

  // The connection's transport, made at the first call; null once closed.
  std::shared_ptr<net::Transport> Transport();

  base::Result<size_t> Read(std::span<std::byte> buf) override { return inner_->Read(buf); }
  base::Result<size_t> Write(std::span<const std::byte> buf) override { return inner_->Write(buf); }
  using net::Conn::Write;
  base::Error Close() override;
  base::Error CloseWrite() override { return inner_->CloseWrite(); }
  void SetReadDeadline(base::TimePoint t) override { inner_->SetReadDeadline(t); }
  void SetWriteDeadline(base::TimePoint t) override { inner_->SetWriteDeadline(t); }
  net::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return inner_->RemoteAddr(); }

 private:
  std::unique_ptr<net::Conn> inner_;
  Hub& hub_;
  std::mutex mu_;
  bool closed_ = false;
  std::shared_ptr<net::Transport> transport_;
};

// Wraps every accepted connection in a VisitorConn.
class VisitorListener final : public net::Listener {
 public:
  VisitorListener(std::unique_ptr<net::Listener> inner, Hub& hub) : inner_(std::move(inner)), hub_(hub) {}
  base::Result<std::unique_ptr<net::Conn>> Accept() override;
  base::Error Close() override { return inner_->Close(); }
  net::Addr Address() const override { return inner_->Address(); }

 private:
  std::unique_ptr<net::Listener> inner_;
  Hub& hub_;
};

// The HTTP server's connection-context hook: the VisitorConn, for the requests to find.
std::any VisitorContext(net::Conn& c);

// A transport whose connections are streams to the agents: the URL's host is a tunnel ID.
std::shared_ptr<net::Transport> NewAgentTransport(Hub& hub);

// Serves one request for tunnel t.
void ServeVisitor(Hub& hub, const std::shared_ptr<const Tunnel>& t, net::ResponseWriter& w, net::Request& r);

// The page for a host under the domain where no tunnel is open (404).
void ServeNoTunnel(Hub& hub, net::ResponseWriter& w, net::Request& r);

// The host of a Host field, lower case, without port and final dot.
std::string HostOnly(std::string_view host);

// How much of each body a tunnel with "bodies" logging writes to the log.
inline constexpr size_t kLoggedBodyBytes = 1024;

}  // namespace ironwharf::devserver
