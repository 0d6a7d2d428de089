// Helpers for the HTTP tests: a server on a loopback port, and a raw client that speaks bytes.
#pragma once

#include <charconv>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/header.h"
#include "internal/net/server.h"
#include "internal/net/tcp.h"

namespace ironwharf::net::testing {

using namespace std::chrono_literals;

// A server serving on 127.0.0.1 on a port of its own, closed when the object goes.
class TestServer {
 public:
  // Serves on the given listener, or on a new TCP one.
  explicit TestServer(Handler h, std::function<void(Server&)> setup = {}, std::unique_ptr<Listener> ln = nullptr)
      : server_(std::move(h)) {
    if (setup) setup(server_);
    if (ln) {
      ln_ = std::move(ln);
    } else {
      auto tcp = ListenTCP("127.0.0.1:0");
      EXPECT_TRUE(tcp) << tcp.error().Text();
      ln_ = std::move(*tcp);
    }
    addr_ = ln_->Address().text;
    thread_ = std::jthread([this] { serve_result_ = server_.Serve(*ln_); });
  }
  ~TestServer() { Close(); }
  void Close() {
    server_.Close();
    if (thread_.joinable()) thread_.join();
  }
  const std::string& addr() const { return addr_; }
  std::string url(std::string_view path = "/") const { return "http://" + addr_ + std::string(path); }
  Server& server() { return server_; }
  Error serve_result() const { return serve_result_; }

 private:
  Server server_;
  std::unique_ptr<Listener> ln_;
  std::string addr_;
  Error serve_result_;
  std::jthread thread_;
};

// A plain TCP connection that sends text and reads answers without any HTTP help, so that the
// tests see exactly what went over the wire.
class RawClient {
 public:
  explicit RawClient(const std::string& addr) {
    auto c = DialTCP(addr, base::Stop(), 5s);
    EXPECT_TRUE(c) << c.error().Text();
    if (c) conn_ = std::move(*c);
  }
  explicit RawClient(std::unique_ptr<Conn> c) : conn_(std::move(c)) {}
  Conn& conn() { return *conn_; }
  void Send(std::string_view s) { ASSERT_TRUE(conn_->Write(s)); }

  // Reads until `delim` has arrived; gives everything up to and including it.
  std::string ReadUntil(std::string_view delim) {
    for (;;) {
      if (size_t p = buf_.find(delim); p != std::string::npos) {
        std::string out = buf_.substr(0, p + delim.size());
        buf_.erase(0, p + delim.size());
        return out;
      }
      if (!Fill()) {
        std::string out;
        out.swap(buf_);
        return out;
      }
    }
  }
  std::string ReadN(size_t n) {
    while (buf_.size() < n && Fill()) {
    }
    std::string out = buf_.substr(0, std::min(n, buf_.size()));
    buf_.erase(0, out.size());
    return out;
  }
  // Reads until the server ends the connection; `eof` tells whether it ended cleanly.
  std::string ReadToEnd(bool* eof = nullptr) {
    while (Fill()) {
    }
    if (eof) *eof = last_.Is(base::Kind::EndOfData);
    std::string out;
    out.swap(buf_);
    return out;
  }
  // True when the server has closed the connection (nothing more arrives).
  bool Closed() {
    ReadToEnd();
    return last_.Is(base::Kind::EndOfData) || last_.Text().find("reset") != std::string::npos;
  }

  struct Response {
    std::string head;  // status line and fields, up to the blank line
    int status = 0;
    base::HeaderMap header;
    std::string body;
    bool chunked = false;
  };
  // Reads one answer, framed by its Content-Length or chunks (or no body when bodyless).
  Response ReadResponse(bool bodyless = false) {
    Response r;
    r.head = ReadUntil("\r\n\r\n");
    if (r.head.size() > 12) std::from_chars(r.head.data() + 9, r.head.data() + 12, r.status);
    size_t pos = r.head.find("\r\n");
    while (pos != std::string::npos && pos + 2 < r.head.size()) {
      size_t end = r.head.find("\r\n", pos + 2);
      std::string line = r.head.substr(pos + 2, end - pos - 2);
      if (line.empty()) break;
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        r.header.Add(line.substr(0, colon), base::TrimSpace(line.substr(colon + 1)));
      }
      pos = end;
    }
    if (bodyless || r.status == 204 || r.status == 304 || (r.status >= 100 && r.status < 200)) return r;
    if (r.header.HasToken("Transfer-Encoding", "chunked")) {
      r.chunked = true;
      for (;;) {
        std::string size_line = ReadUntil("\r\n");
        size_t n = std::stoul(size_line, nullptr, 16);
        if (n == 0) {
          ReadUntil("\r\n");
          break;
        }
        r.body += ReadN(n);
        ReadUntil("\r\n");
      }
    } else if (r.header.Has("Content-Length")) {
      r.body = ReadN(std::stoul(r.header.Get("Content-Length")));
    } else {
      r.body = ReadToEnd();
    }
    return r;
  }

 private:
  bool Fill() {
    char tmp[16384];
    conn_->SetReadDeadline(base::Now() + 20s);  // no test waits this long
    auto n = conn_->Read(std::as_writable_bytes(std::span(tmp)));
    if (!n) {
      last_ = n.error();
      return false;
    }
    buf_.append(tmp, *n);
    return true;
  }
  std::unique_ptr<Conn> conn_;
  std::string buf_;
  Error last_;
};

inline std::string Pattern(size_t n, int seed = 0) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + seed) % 26);
  return s;
}

}  // namespace ironwharf::net::testing
