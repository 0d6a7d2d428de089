// The stream multiplexer: many ordered, flow-controlled streams over one byte stream. Either
// side can open streams (the client numbers them odd, the server even). Per session one receive
// thread, one send thread and one keep-alive thread (which also runs the stream timers); all are
// joined by Close.
#pragma once

#include <cstdint>
#include <memory>

#include "internal/base/stop.h"
#include "internal/net/conn.h"
#include "internal/transport/mux_config.h"

namespace ironwharf::transport::mux {

namespace detail {
class SessionCore;
class StreamCore;
}  // namespace detail

// The texts of the multiplexer's failures.
base::Error ErrSessionShutdown();   // "session shutdown" (Closed)
base::Error ErrDeadline();          // "i/o deadline reached" (Timeout)
base::Error ErrWriteTimeout();      // "connection write timeout" (Timeout)
base::Error ErrStreamClosed();      // "stream closed" (Closed)
base::Error ErrConnectionReset();   // "connection reset"
base::Error ErrKeepAliveTimeout();  // "keepalive timeout" (Timeout)

// One stream. Close sends FIN and gives up reading; CloseWrite only sends FIN (half-close), so
// the peer's data can still be read. Reads and writes of one stream are meant for one thread
// each; writes are serialised anyway.
class Stream final : public net::Conn {
 public:
  explicit Stream(std::shared_ptr<detail::StreamCore> core);
  ~Stream() override;

  uint32_t ID() const;
  base::Result<size_t> Read(std::span<std::byte> buf) override;
  base::Result<size_t> Write(std::span<const std::byte> buf) override;
  using net::Conn::Write;
  base::Error Close() override;
  base::Error CloseWrite() override;
  void SetReadDeadline(base::TimePoint t) override;
  void SetWriteDeadline(base::TimePoint t) override;
  net::Addr LocalAddr() const override;
  net::Addr RemoteAddr() const override;

 private:
  std::shared_ptr<detail::StreamCore> core_;
};

class Session {
 public:
  // Starts a session over conn at once. Fails only for invalid settings.
  static base::Result<std::unique_ptr<Session>> Client(std::unique_ptr<net::Conn> conn, MuxSettings settings);
  static base::Result<std::unique_ptr<Session>> Server(std::unique_ptr<net::Conn> conn, MuxSettings settings);
  ~Session();  // closes

  // Opens a stream; it is usable as soon as its SYN has been written.
  base::Result<std::unique_ptr<Stream>> Open();
  // Waits for a stream that the peer opened; fails once the session has ended.
  base::Result<std::unique_ptr<Stream>> Accept();
  // Tells the peer that no new streams are accepted (go-away, code 0).
  base::Error GoAway();
  // Closes the byte stream, ends every stream and joins the threads. Safe to call again.
  base::Error Close();

  bool IsClosed() const;
  // Why the session ended on its own ("keepalive timeout", a read error, ...); empty while it
  // runs or when Close ended it.
  base::Error Err() const;
  // Fires when the session ends.
  base::Stop Done() const;
  size_t NumStreams() const;
  // A listener view for the accept side; its Close stops accepting but leaves the session.
  std::unique_ptr<net::Listener> Listener();

  // Makes the next opened stream take this ID (tests of ID exhaustion).
  void SetNextStreamIDForTest(uint32_t id);

 private:
  explicit Session(std::shared_ptr<detail::SessionCore> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::SessionCore> core_;
};

}  // namespace ironwharf::transport::mux
