/*
 * Speaks HTTP/1.1 over one kept-alive TCP connection. Fill alone reads the connection, appending
 * to buf_; ReadHead and ReadBody parse answers out of buf_ and erase what they consume, so bytes
 * arriving past one answer stay for the next. Do writes a request and reads the whole answer,
 * while StartGet and ReadSome split a GET so that its body can be counted piece by piece.
 */
#include "bench/e2e_client.h"

#include <charconv>
#include <chrono>

#include <fmt/format.h>

#include "bench/e2e_body.h"
#include "internal/base/header.h"
#include "internal/net/tcp.h"

namespace ironwharf::bench {

using base::Error;
using base::Fail;

base::Result<std::unique_ptr<Client>> Client::Dial(const std::string& addr, std::string host) {
  auto c = net::DialTCP(addr, base::Stop(), std::chrono::seconds(5));
  if (!c) return Fail(c.error());
  auto client = std::unique_ptr<Client>(new Client());
  client->conn_ = std::move(*c);
  client->host_ = std::move(host);
  client->scratch_.resize(256 * 1024);
  return client;
}

Error Client::Fill() {
  auto n = conn_->Read(scratch_);
  if (!n) return n.error();
  buf_.append(reinterpret_cast<const char*>(scratch_.data()), *n);
  return {};
}

base::Result<Answer> Client::ReadHead() {
  size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
    // Gives up once 1 MiB has arrived with no blank line ending the head, instead of buffering
    // without bound.
    if (buf_.size() > (1 << 20)) return Fail(Error::New("answer head too large"));
    if (Error e = Fill()) return Fail(e);
  }
  Answer a;
  a.head = buf_.substr(0, end + 4);
  buf_.erase(0, end + 4);
  // Twelve bytes guarantee that the three status digits exist, so atoi at offset 9 reads them:
  // "HTTP/1.1 200 OK" gives 200.
  if (!a.head.starts_with("HTTP/1.1 ") || a.head.size() < 12) return Fail(Error::New("bad status line"));
  a.status = std::atoi(a.head.c_str() + 9);
  return a;
}

namespace {
// The value of a header field (case-insensitive name), or "".
std::string Field(const std::string& head, std::string_view name) {
  std::string lower = base::ToLower(head);
  // The CRLF prefix makes the name match only at the start of a field line, never in the status
  // line; the value is cut from the original head, keeping its case.
  std::string key = "\r\n" + base::ToLower(name) + ":";
  size_t at = lower.find(key);
  if (at == std::string::npos) return "";
  size_t from = at + key.size();
  size_t to = head.find("\r\n", from);
  return std::string(base::TrimSpace(std::string_view(head).substr(from, to - from)));
}
}  // namespace

Error Client::ReadBody(Answer& a, bool keep_body) {
  auto take = [&](uint64_t n) {
    if (keep_body) a.body.append(buf_, 0, n);
    buf_.erase(0, n);
    a.length += n;
  };
  std::string te = base::ToLower(Field(a.head, "Transfer-Encoding"));
  if (te.find("chunked") != std::string::npos) {
    for (;;) {
      size_t eol;
      while ((eol = buf_.find("\r\n")) == std::string::npos) {
        if (Error e = Fill()) return e;
      }
      uint64_t size = 0;
      // from_chars stops at the first non-hex character, so a chunk extension after ';' is
      // ignored.
      auto [p, ec] = std::from_chars(buf_.data(), buf_.data() + eol, size, 16);
      if (ec != std::errc()) return Error::New("bad chunk size");
      buf_.erase(0, eol + 2);
      if (size == 0) {
        // Drops each trailer line until buf_ begins with the blank line, calling Fill whenever no
        // full line is buffered.
        while ((eol = buf_.find("\r\n")) != 0) {  // trailers end with an empty line
          if (eol == std::string::npos) {
            if (Error e = Fill()) return e;
          } else {
            buf_.erase(0, eol + 2);
          }
        }
        buf_.erase(0, 2);
        return {};
      }
      while (size > 0) {
        if (buf_.empty()) {
          if (Error e = Fill()) return e;
        }
        uint64_t n = std::min<uint64_t>(size, buf_.size());
        take(n);
        size -= n;
      }
      while (buf_.size() < 2) {
        if (Error e = Fill()) return e;
      }
      buf_.erase(0, 2);
    }
  }
  std::string cl = Field(a.head, "Content-Length");
  if (cl.empty()) {
    // Up to the end of the connection.
    for (;;) {
      take(buf_.size());
      // With neither chunked nor Content-Length, the end of the connection ends the body, so
      // EndOfData counts as success.
      if (Error e = Fill()) return e.Is(base::Kind::EndOfData) ? Error() : e;
    }
  }
  uint64_t want = std::stoull(cl);
  // Takes exactly Content-Length bytes; any bytes past them stay in buf_ as the start of the next
  // answer.
  while (a.length < want) {
    if (buf_.empty()) {
      if (Error e = Fill()) return e;
    }
    take(std::min<uint64_t>(want - a.length, buf_.size()));
  }
  return {};
}

base::Result<Answer> Client::Do(std::string_view method, std::string_view target, uint64_t body_size,
                                bool keep_body) {
  std::string req = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", method, target, host_);
  if (body_size > 0 || method == "POST") req += fmt::format("Content-Length: {}\r\n", body_size);
  req += "\r\n";
  if (auto w = conn_->Write(req); !w) return Fail(w.error());
  if (body_size > 0) {
    // The body repeats the first 256 KiB of seed 0's body: a 256 MiB upload is 1024 writes of it.
    static const std::string piece = MakeBody(0, 256 * 1024);
    for (uint64_t sent = 0; sent < body_size;) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(piece.size(), body_size - sent));
      if (auto w = conn_->Write(std::string_view(piece).substr(0, n)); !w) return Fail(w.error());
      sent += n;
    }
  }
  auto a = ReadHead();
  if (!a) return a;
  // Answers to HEAD and 204 or 304 statuses carry no body, so reading one would wait for bytes
  // that never come.
  if (method != "HEAD" && a->status != 204 && a->status != 304) {
    if (Error e = ReadBody(*a, keep_body)) return Fail(e);
  }
  return a;
}

base::Result<Answer> Client::StartGet(std::string_view target) {
  std::string req = fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\n\r\n", target, host_);
  if (auto w = conn_->Write(req); !w) return Fail(w.error());
  return ReadHead();
}

// Fills only when buf_ is empty, so body bytes that came with the head are counted first; buf_ is
// then discarded and only its size returned.
base::Result<size_t> Client::ReadSome() {
  if (buf_.empty()) {
    if (Error e = Fill()) return Fail(e);
  }
  size_t n = buf_.size();
  buf_.clear();
  return n;
}

}  // namespace ironwharf::bench
