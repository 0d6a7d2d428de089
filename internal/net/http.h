// The HTTP types that the server, the router, the client transport and the reverse proxy share:
// requests and responses with streamed bodies, the response writer (with flushing, taking over
// the connection and aborting reached through wrappers), handlers and round-trippers.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/url/url.hpp>

#include "internal/base/header.h"
#include "internal/base/stop.h"
#include "internal/net/conn.h"

namespace ironwharf::net {

// A request or response body, read as a stream.
class Body {
 public:
  virtual ~Body() = default;
  // Reads at least one byte or fails; EndOfData at the end of the body.
  virtual Result<size_t> Read(std::span<std::byte> buf) = 0;
  // Gives the body up; reading afterwards fails. Closing before the end is allowed (a body of
  // a client response then costs its connection its reuse). Idempotent.
  virtual Error Close() { return {}; }

  // The designated empty body: always the same object, so that callers can tell "no body".
  static std::shared_ptr<Body> Empty();
  static bool IsEmpty(const std::shared_ptr<Body>& b) { return !b || b == Empty(); }
};

// A body that reads the given bytes.
std::shared_ptr<Body> StringBody(std::string data);

// Reads exactly buf.size() bytes: EndOfData when the body ends before the first byte,
// UnexpectedEnd when it ends after some.
Error ReadFull(Body& body, std::span<std::byte> buf);

// Reads the whole body. More than `limit` bytes is an error ("http: body larger than N bytes").
Result<std::string> ReadAll(Body& body, size_t limit = SIZE_MAX);

struct Request {
  std::string method = "GET";
  // As received: the escaped path and the raw query ("/a%20b?x=1"), or "*", or an absolute URL.
  // Outgoing requests build theirs from `url`.
  std::string target;
  std::string proto = "HTTP/1.1";
  int proto_major = 1;
  int proto_minor = 1;
  // Server: the Host field (or the host of an absolute target). Client: overrides the host of
  // `url` in the Host field when not empty. Never kept in `header`.
  std::string host;
  // Server: the parsed target (a relative reference for the usual "/path?query").
  // Client: the absolute URL to fetch.
  boost::urls::url url;
  base::HeaderMap header;
  std::shared_ptr<Body> body = Body::Empty();
  // -1: unknown (chunked). Client: 0 with a body other than Body::Empty() is also unknown.
  int64_t content_length = 0;
  // Server: the visitor asked to close after this request. Client: ask the server to close.
  bool close = false;
  std::string remote_addr;
  // Server: fires when the visitor goes away, when the handler has returned, or when the server
  // closes. Client: cancels the exchange, also in the middle of the response body.
  base::Stop stop;
  // The value that the server's connection-context hook gave for the request's connection.
  std::any conn_value;
  // Client: called for every informational answer (1xx other than 101) before the final one.
  std::function<void(int status, const base::HeaderMap& header)> on_informational;
  // Set by the router: the values of the matched pattern's wildcards, by name.
  std::vector<std::pair<std::string, std::string>> path_values;

  // The value of the wildcard `name` of the matched route ("" when there is none).
  std::string PathValue(std::string_view name) const;
};

struct Response {
  int status = 0;
  std::string reason;  // as received, e.g. "OK"
  std::string proto = "HTTP/1.1";
  base::HeaderMap header;
  // Empty for answers without a body (HEAD, 1xx, 204, 304) and for 101.
  std::shared_ptr<Body> body = Body::Empty();
  int64_t content_length = -1;  // -1: unknown
  bool close = false;           // the connection ends after this answer
  // For a 101 answer: the connection, now a raw two-way byte stream, owned by the caller.
  std::unique_ptr<Conn> upgraded;
};

// What a handler writes its answer to. The header fields are sent at the first Write or
// WriteHeader (or when the handler returns); WriteHeader with a 1xx code other than 101 sends an
// informational answer at once and may be followed by the final one.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual base::HeaderMap& Header() = 0;
  virtual void WriteHeader(int status) = 0;
  // Writes body bytes (sending the header first, with status 200 if none was set).
  virtual Result<size_t> Write(std::span<const std::byte> data) = 0;
  // Wrappers give the writer they wrap, so that Flush, Hijack and Abort reach the server's own.
  virtual ResponseWriter* Unwrap() { return nullptr; }

  Result<size_t> Write(std::string_view s) { return Write(std::as_bytes(std::span(s.data(), s.size()))); }
};

// Capabilities of a response writer, found by walking Unwrap from the outermost writer.
class Flusher {
 public:
  virtual ~Flusher() = default;
  virtual Error Flush() = 0;
};
class Hijacker {
 public:
  virtual ~Hijacker() = default;
  virtual Result<std::unique_ptr<Conn>> Hijack() = 0;
};
class Aborter {
 public:
  virtual ~Aborter() = default;
  virtual void Abort() = 0;
};
class Ender {
 public:
  virtual ~Ender() = default;
  virtual bool End() = 0;
};

// Sends what has been written so far to the client. "feature not supported" when no writer
// in the chain can flush.
Error Flush(ResponseWriter& w);
// Takes the connection over: sends what the handler has written so far (for example a 101
// header), and hands over the raw connection, which first gives back any bytes the server had
// already read past the request head. The server no longer reads or writes it; a server that
// closes while the handler still runs closes it too. Not supported: "feature not supported".
Result<std::unique_ptr<Conn>> Hijack(ResponseWriter& w);
// Breaks off the answer: the connection is closed at once, mid-answer, so the client sees a
// cut-off response; nothing more is written or logged for the request. False when no writer in
// the chain can abort (the caller then just stops writing).
bool Abort(ResponseWriter& w);
// Ends the answer now rather than when the handler returns: what is held back goes out, so the
// client has the whole answer while the handler still does its bookkeeping (a log line, say).
// Nothing more may be written. False when the answer cannot end yet: no writer in the chain can
// end it, the connection was taken over or broken off, or the request's body is still being
// read, in which case the server ends the answer itself once the handler returns.
bool End(ResponseWriter& w);

using Handler = std::function<void(ResponseWriter&, Request&)>;

class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  // Sends the request and gives the answer once its header has arrived; the body streams after.
  // The caller must read the body to its end or close it.
  virtual Result<Response> RoundTrip(Request& req) = 0;
};

// The reason phrase of a status code ("OK", "Not Found"); empty for unknown codes.
std::string_view StatusText(int status);

// A plain-text error answer: Content-Type "text/plain; charset=utf-8", X-Content-Type-Options
// "nosniff", no Content-Length kept, and the text followed by a line feed.
void WriteError(ResponseWriter& w, std::string_view text, int status);
// "404 page not found".
void NotFound(ResponseWriter& w, Request& r);

// Copying in 32 KiB pieces. The result tells a failed read from a failed write.
struct CopyResult {
  int64_t bytes = 0;
  Error read_error;   // not set at a clean end of the source
  Error write_error;
  bool ok() const { return !read_error && !write_error; }
};
// Copies a body into a response writer, flushing after every piece when asked.
CopyResult CopyBody(ResponseWriter& dst, Body& src, bool flush_each_piece = false);
// Copies a body into a connection.
CopyResult CopyBody(Conn& dst, Body& src);
// Copies one direction of an upgraded connection until the source ends.
CopyResult CopyConn(Conn& dst, Conn& src);

// The size of copy buffers.
inline constexpr size_t kCopyBufferSize = 32 * 1024;
// The largest piece a body copy moves at once: large pieces mean fewer system calls and frames
// per byte on every hop.
inline constexpr size_t kBodyPieceSize = 256 * 1024;

// "feature not supported"
Error NotSupportedError();

}  // namespace ironwharf::net
