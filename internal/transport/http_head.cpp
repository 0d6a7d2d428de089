/*
 * Reads and writes the head of an HTTP/1.1 message on a connection. ReadHeadLines pulls bytes from
 * the connection into the caller's buffer until an empty line shows up, splits the lines off, and
 * leaves any bytes that follow in the buffer. ReadRequestHead and ReadResponseHead parse the start
 * line themselves and pass all the lines to ParseFields, which skips the first one.
 * FormatRequestHead and FormatResponseHead go the other way, writing the start line and then
 * AppendFields' CRLF-ended field lines and the closing empty line. Pass the same buffer to every
 * read on one connection, because it may already hold bytes taken from it.
 */
#include "internal/transport/http_head.h"

#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "internal/base/format.h"
#include "internal/net/http.h"

namespace ironwharf::transport {

using base::Error;
using base::Fail;
using base::Result;

namespace {

// Reads from c until `buffered` holds a complete head (up to and including the empty line) and
// returns its lines without line ends; `buffered` keeps what follows.
Result<std::vector<std::string>> ReadHeadLines(net::Conn& c, std::string& buffered,
                                               std::string_view what) {
  // Where the next search starts, so bytes already known to hold no terminator are not searched
  // again.
  size_t scanned = 0;
  for (;;) {
    // The head ends with an empty line: "\n\n" or "\n\r\n".
    size_t end = std::string::npos, body = 0;
    size_t lf2 = buffered.find("\n\n", scanned);
    size_t crlf = buffered.find("\n\r\n", scanned);
    // Whichever terminator comes first wins. For "A\n\nB", lf2 is 1, so the lines end at 2 and the
    // body starts at 3. For "A\r\n\r\nB", crlf is 2, so the lines end at 3 and the body starts at
    // 5.
    if (lf2 != std::string::npos && (crlf == std::string::npos || lf2 < crlf)) {
      end = lf2 + 1;
      body = lf2 + 2;
    } else if (crlf != std::string::npos) {
      end = crlf + 1;
      body = crlf + 3;
    }
    if (end != std::string::npos) {
      std::vector<std::string> lines;
      size_t pos = 0;
      // Only lines that end before `end` are collected, so the empty line is never included. A
      // head that begins with its terminator still yields one empty first line, so the result
      // always has at least one element.
      while (pos < end) {
        size_t nl = buffered.find('\n', pos);
        std::string_view line(buffered.data() + pos, nl - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.emplace_back(line);
        pos = nl + 1;
      }
      // Removes the head and its empty line together, so the buffer starts at the first byte after
      // the head.
      buffered.erase(0, body);
      return lines;
    }
    // Backs up 3 bytes, the length of the longer terminator, so a terminator split across two
    // reads is still found once the next chunk is appended.
    scanned = buffered.size() > 3 ? buffered.size() - 3 : 0;
    // Checked only after no terminator was found. A head that arrives whole in a chunk that pushes
    // the buffer past the limit is still accepted.
    if (buffered.size() > kMaxHeadBytes) {
      return Fail(Error::New(fmt::format("{} headers exceeded {} bytes", what, kMaxHeadBytes)));
    }
    char chunk[4096];
    auto n = c.Read(std::as_writable_bytes(std::span(chunk)));
    if (!n) {
      if (n.error().Is(base::Kind::EndOfData)) {
        // A clean end before any byte of a head reports EndOfData. An end in the middle of a head
        // reports UnexpectedEnd instead, so callers can tell a closed idle connection from a
        // cut-off message.
        return Fail(buffered.empty() ? Error::EndOfData() : Error::UnexpectedEnd());
      }
      return Fail(n.error());
    }
    buffered.append(chunk, *n);
  }
}

bool IsTokenChar(char ch) {
  if (ch >= '0' && ch <= '9') return true;
  // OR-ing with 0x20 folds upper-case ASCII letters onto lower case, so one range test covers
  // both. Characters like '[' fold to '{', which falls outside a..z.
  if ((ch | 0x20) >= 'a' && (ch | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(ch) != std::string_view::npos;
}

// Turns lines[1..] into header fields, adding each name with its trimmed value in input order. It
// returns on the first malformed line, and fields added before that line stay in `header`.
Error ParseFields(const std::vector<std::string>& lines, base::HeaderMap& header) {
  std::string name, value;
  bool have = false;
  // Fields are added one line late, because a following continuation line may still extend the
  // value.
  auto flush = [&] {
    if (have) header.Add(name, base::TrimSpace(value));
    have = false;
  };
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line.empty()) continue;
    // A line starting with a space or tab continues the previous field. For "A: x" followed by
    // "\ty", the value becomes "x y". A continuation with no field before it is an error.
    if (line[0] == ' ' || line[0] == '\t') {  // obsolete line folding
      if (!have) return Error::New(fmt::format("malformed MIME header initial line: {}", base::Quote(line)));
      value += ' ';
      value += base::TrimSpace(line);
      continue;
    }
    flush();
    size_t colon = line.find(':');
    // A missing colon or an empty name makes the line malformed. Every name character must also be
    // a token character, so "A B: c" is rejected as well.
    if (colon == std::string::npos || colon == 0) {
      return Error::New(fmt::format("malformed MIME header line: {}", base::Quote(line)));
    }
    for (size_t k = 0; k < colon; ++k) {
      if (!IsTokenChar(line[k])) {
        return Error::New(fmt::format("malformed MIME header line: {}", base::Quote(line)));
      }
    }
    name = line.substr(0, colon);
    value = line.substr(colon + 1);
    have = true;
  }
  flush();
  return {};
}

void AppendFields(std::string& out, const base::HeaderMap& header) {
  // Emits one line per value, so a name with several values appears several times, in the map's
  // order.
  for (const auto& [name, values] : header) {
    for (const auto& v : values) {
      out += name;
      out += ": ";
      out += v;
      out += "\r\n";
    }
  }
  out += "\r\n";
}

}  // namespace

Result<RequestHead> ReadRequestHead(net::Conn& c, std::string& buffered) {
  auto lines = ReadHeadLines(c, buffered, "client request");
  if (!lines) return Fail(lines.error());
  const std::string& first = (*lines)[0];
  size_t s1 = first.find(' ');
  // The start line splits at its first two spaces. "GET /x HTTP/1.1" gives method "GET", target
  // "/x" and proto "HTTP/1.1". Anything after the second space, including more spaces, goes into
  // proto.
  size_t s2 = s1 == std::string::npos ? s1 : first.find(' ', s1 + 1);
  if (s2 == std::string::npos) return Fail(Error::New(fmt::format("malformed HTTP request {}", base::Quote(first))));
  RequestHead h;
  h.method = first.substr(0, s1);
  h.target = first.substr(s1 + 1, s2 - s1 - 1);
  h.proto = first.substr(s2 + 1);
  if (h.method.empty() || h.target.empty() || !h.proto.starts_with("HTTP/")) {
    return Fail(Error::New(fmt::format("malformed HTTP request {}", base::Quote(first))));
  }
  if (Error e = ParseFields(*lines, h.header)) return Fail(e);
  return h;
}

Result<ResponseHead> ReadResponseHead(net::Conn& c, std::string& buffered) {
  auto lines = ReadHeadLines(c, buffered, "server response");
  if (!lines) return Fail(lines.error());
  const std::string& first = (*lines)[0];
  size_t s1 = first.find(' ');
  auto malformed = [&] { return Fail(Error::New(fmt::format("malformed HTTP response {}", base::Quote(first)))); };
  // The protocol must come first and be followed by a space. "HTTP/1.1" alone is rejected.
  if (s1 == std::string::npos || !first.starts_with("HTTP/")) return malformed();
  ResponseHead h;
  h.proto = first.substr(0, s1);
  std::string_view rest = std::string_view(first).substr(s1 + 1);
  size_t s2 = rest.find(' ');
  // With no second space, the whole rest is the code and the reason stays empty, so "HTTP/1.1 200"
  // is accepted.
  std::string_view code = rest.substr(0, s2);
  if (code.size() != 3) return malformed();
  auto [ptr, ec] = std::from_chars(code.data(), code.data() + code.size(), h.status);
  // All three characters must be consumed and the value must be at least 100. A signed "-12"
  // parses, but fails the lower bound.
  if (ec != std::errc() || ptr != code.data() + code.size() || h.status < 100) {
    return Fail(Error::New(fmt::format("malformed HTTP status code {}", base::Quote(code))));
  }
  if (s2 != std::string_view::npos) h.reason = std::string(rest.substr(s2 + 1));
  if (Error e = ParseFields(*lines, h.header)) return Fail(e);
  return h;
}

std::string FormatRequestHead(const RequestHead& h) {
  // An empty proto is written as HTTP/1.1.
  std::string out = fmt::format("{} {} {}\r\n", h.method, h.target, h.proto.empty() ? "HTTP/1.1" : h.proto);
  AppendFields(out, h.header);
  return out;
}

std::string FormatResponseHead(const ResponseHead& h) {
  // An empty reason is filled from the standard text for the status. The status is zero-padded to
  // three digits.
  std::string_view reason = h.reason.empty() ? net::StatusText(h.status) : std::string_view(h.reason);
  std::string out = fmt::format("{} {:03d} {}\r\n", h.proto.empty() ? "HTTP/1.1" : h.proto, h.status, reason);
  AppendFields(out, h.header);
  return out;
}

}  // namespace ironwharf::transport
