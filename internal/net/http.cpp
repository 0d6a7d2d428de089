/*
 * Provides the shared HTTP helpers: in-memory bodies, whole-body readers, capability lookups over
 * a response writer's Unwrap chain, plain-text error answers, copying, and the reason-phrase
 * table. Bodies come in two kinds: one shared empty body whose identity marks "no body", and a
 * byte body that serves a string from a moving position. Flush, Hijack, Abort and End each start
 * at the outermost writer and follow Unwrap inward, acting on the first writer with the
 * capability. All three copy functions share one template loop that tells read failures from write
 * failures.
 */
#include "internal/net/http.h"

#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace ironwharf::net {

using base::Kind;

namespace {

class EmptyBody final : public Body {
 public:
  Result<size_t> Read(std::span<std::byte>) override { return base::Fail(Error::EndOfData()); }
};

class BytesBody final : public Body {
 public:
  explicit BytesBody(std::string data) : data_(std::move(data)) {}
  // Serves the string from pos_ onward, at most buf.size() bytes per call; with 10 bytes left and
  // a 4-byte buffer, three calls return 4, 4 and 2, then EndOfData.
  Result<size_t> Read(std::span<std::byte> buf) override {
    if (closed_) return base::Fail(Error::New("http: read on closed body", Kind::Closed));
    if (pos_ >= data_.size()) return base::Fail(Error::EndOfData());
    // An empty buffer gets 0 without moving the position.
    if (buf.empty()) return 0;
    size_t n = std::min(buf.size(), data_.size() - pos_);
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  // Only marks the body closed; the bytes stay in memory until the object is destroyed.
  Error Close() override {
    closed_ = true;
    return {};
  }

 private:
  std::string data_;
  size_t pos_ = 0;
  bool closed_ = false;
};

template <class Dst, class Src>
CopyResult CopyLoop(Dst& dst, Src& src, bool flush_each_piece = false) {
  // One buffer per thread, reused by every copy that the thread makes. It is left uninitialised,
  // so a thread that only ever copies short bodies keeps only the first pages resident.
  thread_local const auto piece = std::make_unique_for_overwrite<std::byte[]>(kBodyPieceSize);
  std::span<std::byte> buf(piece.get(), kBodyPieceSize);
  CopyResult res;
  for (;;) {
    // Each read fills at most kBodyPieceSize bytes of the thread's buffer, and the write must take
    // that piece before the buffer is reused.
    auto n = src.Read(buf);
    if (!n) {
      // A clean EndOfData leaves read_error unset; an UnexpectedEnd error is recorded even when it
      // also matches EndOfData.
      if (!n.error().Is(Kind::EndOfData) || n.error().Is(Kind::UnexpectedEnd)) res.read_error = n.error();
      return res;
    }
    auto w = dst.Write(std::span<const std::byte>(buf.data(), *n));
    if (!w) {
      res.write_error = w.error();
      return res;
    }
    // Bytes count only once their write succeeded, so on a write failure the count excludes the
    // failed piece.
    res.bytes += static_cast<int64_t>(*n);
    // Decided at compile time: for a Conn destination, flush_each_piece has no effect.
    if constexpr (std::is_base_of_v<ResponseWriter, Dst>) {
      if (flush_each_piece) {
        if (Error f = Flush(dst)) {
          res.write_error = f;
          return res;
        }
      }
    }
  }
}

}  // namespace

// The first pair with a matching name wins, so a repeated name yields its earliest value.
std::string Request::PathValue(std::string_view name) const {
  for (const auto& [k, v] : path_values) {
    if (k == name) return v;
  }
  return "";
}

std::shared_ptr<Body> Body::Empty() {
  // Built once and returned every time, so comparing pointers against Empty() is how callers
  // detect "no body".
  static const std::shared_ptr<Body> empty = std::make_shared<EmptyBody>();
  return empty;
}

std::shared_ptr<Body> StringBody(std::string data) {
  // An empty string maps to the shared empty body, so Body::IsEmpty reports it as no body.
  if (data.empty()) return Body::Empty();
  return std::make_shared<BytesBody>(std::move(data));
}

Error ReadFull(Body& body, std::span<std::byte> buf) {
  size_t done = 0;
  while (done < buf.size()) {
    auto n = body.Read(buf.subspan(done));
    if (!n) {
      // An end after some bytes becomes UnexpectedEnd; for example, a 10-byte buffer that received
      // 4 bytes and then EndOfData fails with UnexpectedEnd.
      if (n.error().Is(Kind::EndOfData) && done > 0) return Error::UnexpectedEnd();
      return n.error();
    }
    done += *n;
  }
  return {};
}

Result<std::string> ReadAll(Body& body, size_t limit) {
  std::string out;
  char buf[16 * 1024];
  for (;;) {
    auto n = body.Read(std::as_writable_bytes(std::span(buf)));
    if (!n) {
      // Only a clean end returns the collected text; any other failure, including a truncated
      // body, discards it.
      if (n.error().Is(Kind::EndOfData) && !n.error().Is(Kind::UnexpectedEnd)) return out;
      return base::Fail(n.error());
    }
    // The limit is checked before appending, so nothing past the limit is stored: with limit 10, 8
    // bytes held and a 4-byte read, 12 > 10 fails.
    if (out.size() + *n > limit) {
      return base::Fail(Error::New(fmt::format("http: body larger than {} bytes", limit)));
    }
    out.append(buf, *n);
  }
}

Error NotSupportedError() { return Error::New("feature not supported"); }

Error Flush(ResponseWriter& w) {
  // The outermost writer that can flush handles the call; inner writers are reached only when
  // every wrapper outside them lacks the capability.
  for (ResponseWriter* p = &w; p; p = p->Unwrap()) {
    if (auto* f = dynamic_cast<Flusher*>(p)) return f->Flush();
  }
  return NotSupportedError();
}

Result<std::unique_ptr<Conn>> Hijack(ResponseWriter& w) {
  for (ResponseWriter* p = &w; p; p = p->Unwrap()) {
    if (auto* h = dynamic_cast<Hijacker*>(p)) return h->Hijack();
  }
  return base::Fail(NotSupportedError());
}

bool Abort(ResponseWriter& w) {
  for (ResponseWriter* p = &w; p; p = p->Unwrap()) {
    if (auto* a = dynamic_cast<Aborter*>(p)) {
      a->Abort();
      return true;
    }
  }
  return false;
}

bool End(ResponseWriter& w) {
  for (ResponseWriter* p = &w; p; p = p->Unwrap()) {
    if (auto* e = dynamic_cast<Ender*>(p)) return e->End();
  }
  return false;
}

void WriteError(ResponseWriter& w, std::string_view text, int status) {
  base::HeaderMap& h = w.Header();
  // Any Content-Length set by the handler is dropped, because this text body's length would not
  // match it.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(text);
  body += '\n';
  (void)w.Write(body);
}

void NotFound(ResponseWriter& w, Request&) { WriteError(w, "404 page not found", 404); }

CopyResult CopyBody(ResponseWriter& dst, Body& src, bool flush_each_piece) {
  return CopyLoop(dst, src, flush_each_piece);
}
CopyResult CopyBody(Conn& dst, Body& src) { return CopyLoop(dst, src); }
CopyResult CopyConn(Conn& dst, Conn& src) { return CopyLoop(dst, src); }

// Unknown codes give an empty view, so callers must handle a missing reason phrase themselves.
std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

}  // namespace ironwharf::net
