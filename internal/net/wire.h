// Reading HTTP/1 messages off a byte stream for the server and the client transport: Beast's
// parser reads the head and chunked bodies; bodies of a declared length are read straight into
// the caller's buffer. Bytes that arrive past the current message stay for the next one.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
// With sanitizers, GCC 12 takes an engaged boost::optional in Beast's parser for uninitialised.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/beast/http/parser.hpp>
#pragma GCC diagnostic pop

#include "internal/base/error.h"
#include "internal/base/header.h"
#include "internal/net/conn.h"

namespace ironwharf::net::wire {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

using RequestParser = bhttp::request_parser<bhttp::buffer_body>;
using ResponseParser = bhttp::response_parser<bhttp::buffer_body>;

// What a parse failure carries as detail, so that callers can pick their answer.
struct ParseFailure {
  boost::system::error_code code;
};

class Reader {
 public:
  explicit Reader(Conn& c) : conn_(&c) {}

  // Reads until the parser has a whole head. EndOfData when the stream ends before the first
  // byte of the message; UnexpectedEnd when it ends inside the head; a parse error carries a
  // ParseFailure detail.
  template <class Parser>
  Error ReadHead(Parser& p) {
    for (;;) {
      if (buf_.size() > 0) {
        boost::system::error_code ec;
        size_t used = p.put(buf_.data(), ec);
        buf_.consume(used);
        if (!ec && p.is_header_done()) return {};
        if (ec && ec != bhttp::error::need_more) {
          return Error::New("malformed HTTP message: " + ec.message()).WithDetail(ParseFailure{ec});
        }
      }
      auto n = Fill(kHeadReadSize);
      if (!n) {
        if (n.error().Is(base::Kind::EndOfData) && p.got_some()) return Error::UnexpectedEnd();
        return n.error();
      }
    }
  }

  // Reads body bytes of a declared length (or up to the end of the stream when remaining is
  // negative): first from the buffer, then straight from the stream into dst.
  Result<size_t> ReadRaw(std::span<std::byte> dst) {
    if (dst.empty()) return 0;
    if (buf_.size() > 0) {
      size_t n = std::min(dst.size(), buf_.size());
      std::memcpy(dst.data(), buf_.data().data(), n);
      buf_.consume(n);
      return n;
    }
    return conn_->Read(dst);
  }

  // Reads some bytes of a chunked body through the parser. EndOfData after the last chunk.
  template <class Parser>
  Result<size_t> ReadChunked(Parser& p, std::span<std::byte> dst) {
    if (dst.empty()) return 0;
    bool stalled = false;  // the parser took nothing from what is buffered and wants more
    for (;;) {
      if (p.is_done()) return base::Fail(Error::EndOfData());
      if (buf_.size() > 0 && !(stalled && FinalChunkStub())) {
        auto& body = p.get().body();
        body.data = dst.data();
        body.size = dst.size();
        body.more = true;
        boost::system::error_code ec;
        size_t used = p.put(buf_.data(), ec);
        buf_.consume(used);
        size_t got = dst.size() - body.size;
        body.data = nullptr;
        body.size = 0;
        if (ec == bhttp::error::need_buffer || ec == bhttp::error::need_more) ec = {};
        if (ec) {
          return base::Fail(Error::New("malformed chunked encoding: " + ec.message())
                                .WithDetail(ParseFailure{ec}));
        }
        if (got > 0) return got;
        if (p.is_done()) return base::Fail(Error::EndOfData());
        if (used > 0 && buf_.size() > 0) continue;
        stalled = used == 0;
      }
      auto n = Fill(kBodyReadSize);
      if (!n) {
        if (n.error().Is(base::Kind::EndOfData)) return base::Fail(Error::UnexpectedEnd());
        return base::Fail(n.error());
      }
    }
  }

  // Beast's parser, having stopped at a last chunk "0\r\n" with nothing after it, takes for
  // granted that its next call brings at least two more bytes (it asserts so). One more byte
  // cannot finish the message ("0\r\n\r\n" is five), so that call waits for more input.
  bool FinalChunkStub() const {
    return buf_.size() == 4 && std::memcmp(buf_.data().data(), "0\r\n", 3) == 0;
  }

  // Reads once from the stream into the buffer.
  Result<size_t> Fill(size_t want) {
    auto mb = buf_.prepare(want);
    auto n = conn_->Read(std::span(static_cast<std::byte*>(mb.data()), mb.size()));
    if (n) buf_.commit(*n);
    return n;
  }

  size_t Buffered() const { return buf_.size(); }
  // Gives away the buffered bytes (for a connection that is taken over).
  std::string TakeBuffered() {
    std::string out(static_cast<const char*>(buf_.data().data()), buf_.size());
    buf_.consume(buf_.size());
    return out;
  }
  // The first line of what is buffered, for messages about a peer that does not speak HTTP.
  std::string_view PeekBuffered() const {
    return std::string_view(static_cast<const char*>(buf_.data().data()), buf_.size());
  }
  Conn& conn() { return *conn_; }

  static constexpr size_t kHeadReadSize = 16 * 1024;
  static constexpr size_t kBodyReadSize = 32 * 1024;

 private:
  Conn* conn_;
  beast::flat_buffer buf_;
};

// True for a field name that may be sent (a token).
inline bool ValidFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (std::isalnum(c)) continue;
    switch (c) {
      case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-':
      case '.': case '^': case '_': case '`': case '|': case '~':
        continue;
      default:
        return false;
    }
  }
  return true;
}

// Appends "Name: value\r\n". A line break inside a value would start a new field (or end the
// head), so it is sent as a space.
inline void AppendField(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  size_t start = out.size();
  out += base::TrimSpace(value);
  for (size_t i = start; i < out.size(); ++i) {
    if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
  }
  out += "\r\n";
}

// Appends every field of h whose name may be sent, except those for which skip gives true.
template <class Skip>
void AppendFields(std::string& out, const base::HeaderMap& h, Skip skip) {
  for (const auto& [name, values] : h) {
    if (!ValidFieldName(name) || skip(name)) continue;
    for (const auto& v : values) AppendField(out, name, v);
  }
}
inline void AppendFields(std::string& out, const base::HeaderMap& h) {
  AppendFields(out, h, [](std::string_view) { return false; });
}

}  // namespace ironwharf::net::wire
