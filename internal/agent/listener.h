// The stream listener: presents the multiplexer's incoming streams as a listener for the
// session's local HTTP server. Each stream is admitted once its StreamHeader has been read,
// and handed over tagged with the tunnel ID it names.
#pragma once

#include <memory>
#include <string>

#include "internal/base/clock.h"
#include "internal/net/conn.h"
#include "internal/transport/mux_session.h"

namespace ironwharf::agent {

// One admitted stream: every connection operation passes straight through to the stream.
class tunnelConn final : public net::Conn {
 public:
  tunnelConn(std::unique_ptr<net::Conn> stream, std::string tunnel)
      : stream_(std::move(stream)), tunnel_(std::move(tunnel)) {}
  base::Result<size_t> Read(std::span<std::byte> b) override { return stream_->Read(b); }
  base::Result<size_t> Write(std::span<const std::byte> b) override { return stream_->Write(b); }
  using net::Conn::Write;
  base::Error Close() override { return stream_->Close(); }
  base::Error CloseWrite() override { return stream_->CloseWrite(); }
  void SetReadDeadline(base::TimePoint t) override { stream_->SetReadDeadline(t); }
  void SetWriteDeadline(base::TimePoint t) override { stream_->SetWriteDeadline(t); }
  net::Addr LocalAddr() const override { return stream_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return stream_->RemoteAddr(); }
  const std::string& tunnel() const { return tunnel_; }

 private:
  std::unique_ptr<net::Conn> stream_;
  std::string tunnel_;
};

// Makes the listener and starts accepting streams from the session in the background. Close
// stops it and joins its threads; the session must outlive the listener.
std::unique_ptr<net::Listener> newStreamListener(transport::mux::Session& mux, base::Duration admission_timeout);

// The connection-context hook: the tunnel ID of a tunnelConn, "" for any other connection.
std::string connContext(net::Conn& c);

}  // namespace ironwharf::agent
