// Byte streams and listeners: one interface for a TCP socket, a TLS stream, the WebSocket byte
// stream and a multiplexed stream, so HTTP and the proxy do not care what carries them.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/error.h"

namespace ironwharf::net {

using base::Error;
using base::Result;
using base::TimePoint;

struct Addr {
  std::string network;  // "tcp", "websocket", ...
  std::string text;     // "127.0.0.1:8000", "[::1]:4040", "websocket/unknown-addr"
  const std::string& String() const { return text; }
};

class Conn {
 public:
  virtual ~Conn() = default;
  // Reads at least one byte; EndOfData at a clean end. Never returns 0 without an error.
  virtual Result<size_t> Read(std::span<std::byte> buf) = 0;
  // Writes all of buf or fails.
  virtual Result<size_t> Write(std::span<const std::byte> buf) = 0;
  // Writes the pieces in order, each as Write would write it; a stream may send them in one
  // go. Fails at the first piece that fails.
  virtual Error WritePieces(std::span<const std::span<const std::byte>> pieces) {
    for (auto piece : pieces) {
      if (auto r = Write(piece); !r) return r.error();
    }
    return {};
  }
  virtual Error Close() = 0;  // idempotent; wakes waiting reads and writes
  // Ends the writing direction only (the peer reads end of data); not every stream can.
  virtual Error CloseWrite() { return Error::New("close write not supported"); }
  // A zero time point clears the deadline. Setting one wakes an operation already waiting.
  virtual void SetReadDeadline(TimePoint t) = 0;
  virtual void SetWriteDeadline(TimePoint t) = 0;
  virtual Addr LocalAddr() const = 0;
  virtual Addr RemoteAddr() const = 0;

  // Helpers over the interface.
  Result<size_t> Write(std::string_view s) { return Write(std::as_bytes(std::span(s.data(), s.size()))); }
  void SetDeadline(TimePoint t) {
    SetReadDeadline(t);
    SetWriteDeadline(t);
  }
};

class Listener {
 public:
  virtual ~Listener() = default;
  virtual Result<std::unique_ptr<Conn>> Accept() = 0;  // a Closed error once closed
  virtual Error Close() = 0;
  virtual Addr Address() const = 0;
};

// Reads exactly buf.size() bytes: EndOfData when the stream ends before the first byte,
// UnexpectedEnd when it ends after some.
Error ReadFull(Conn& c, std::span<std::byte> buf);

// The texts that the socket layer uses for its failures.
Error ClosedError();    // "use of closed network connection" (Closed)
Error TimeoutError();   // "i/o timeout" (Timeout)

}  // namespace ironwharf::net
