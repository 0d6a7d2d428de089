// For the proxy tests: an upstream service that speaks HTTP/1.1 by hand over TCP, so that a test
// controls every byte it answers (a streamed piece, a body cut off midway, a switched connection,
// a bare word instead of an answer) and sees exactly what arrived.
#pragma once

#include <chrono>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/header.h"
#include "internal/base/stop.h"
#include "internal/net/tcp.h"

namespace ironwharf::net::proxytest {

// A request head as text, parsed: the request line and the fields.
struct RequestHead {
  std::string method, target;
  base::HeaderMap header;
  std::string text;  // the whole head as received
};
inline RequestHead ParseRequestHead(std::string_view text) {
  RequestHead h;
  h.text = std::string(text);
  size_t eol = text.find("\r\n");
  std::string_view line = text.substr(0, eol);
  size_t sp1 = line.find(' ');
  size_t sp2 = line.find(' ', sp1 + 1);
  h.method = std::string(line.substr(0, sp1));
  h.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  while (eol != std::string_view::npos) {
    text.remove_prefix(eol + 2);
    eol = text.find("\r\n");
    std::string_view f = text.substr(0, eol);
    size_t colon = f.find(':');
    if (colon == std::string_view::npos) continue;
    h.header.Add(f.substr(0, colon), base::TrimSpace(f.substr(colon + 1)));
  }
  return h;
}

// One accepted connection of a RawUpstream, with what was read past the request head.
class UpstreamConn {
 public:
  explicit UpstreamConn(std::unique_ptr<Conn> c) : conn_(std::move(c)) {
    conn_->SetReadDeadline(base::Now() + std::chrono::seconds(30));
  }
  Conn& conn() { return *conn_; }
  // Reads one request head; false when the connection ended first.
  bool ReadHead(RequestHead& out) {
    while (buf_.find("\r\n\r\n") == std::string::npos) {
      if (!Fill()) return false;
    }
    size_t end = buf_.find("\r\n\r\n") + 4;
    out = ParseRequestHead(std::string_view(buf_).substr(0, end - 2));
    buf_.erase(0, end);
    return true;
  }
  // Reads until `want` is among the bytes after the head; false when the stream ended first.
  bool ReadUntil(std::string_view want) {
    while (buf_.find(want) == std::string::npos) {
      if (!Fill()) return false;
    }
    return true;
  }
  // Waits for the end of the stream; true when it ended cleanly.
  bool ReadToEnd() {
    for (;;) {
      char tmp[4096];
      auto n = conn_->Read(std::as_writable_bytes(std::span(tmp)));
      if (!n) return n.error().Is(base::Kind::EndOfData);
      buf_.append(tmp, *n);
    }
  }
  std::string& buffered() { return buf_; }
  bool Send(std::string_view data) { return static_cast<bool>(conn_->Write(data)); }
  bool Fill() {
    char tmp[16 * 1024];
    auto n = conn_->Read(std::as_writable_bytes(std::span(tmp)));
    if (!n) return false;
    buf_.append(tmp, *n);
    return true;
  }

 private:
  std::unique_ptr<Conn> conn_;
  std::string buf_;
};

// A service on 127.0.0.1 that runs a script on every connection it accepts, each in a thread
// of its own. Closing it (or destroying it) closes the listener and every connection and joins
// every thread.
class RawUpstream {
 public:
  using Script = std::function<void(UpstreamConn&)>;
  explicit RawUpstream(Script script) : script_(std::move(script)) {
    auto ln = ListenTCP("127.0.0.1:0");
    if (!ln) throw std::runtime_error(ln.error().Text());
    ln_ = std::move(*ln);
    addr_ = ln_->Address().text;
    accept_ = std::jthread([this] { AcceptLoop(); });
  }
  ~RawUpstream() { Close(); }
  void Close() {
    ln_->Close();
    if (accept_.joinable()) accept_.join();
    std::list<std::jthread> threads;
    std::vector<std::shared_ptr<UpstreamConn>> conns;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      conns = conns_;
      threads.swap(threads_);
    }
    for (auto& c : conns) c->conn().Close();
    threads.clear();
  }
  const std::string& addr() const { return addr_; }
  std::string url(std::string_view path = "") const { return "http://" + addr_ + std::string(path); }
  int accepted() {
    std::lock_guard lock(mu_);
    return static_cast<int>(conns_.size());
  }

 private:
  void AcceptLoop() {
    for (;;) {
      auto c = ln_->Accept();
      if (!c) return;
      auto conn = std::make_shared<UpstreamConn>(std::move(*c));
      std::lock_guard lock(mu_);
      if (closed_) return;
      conns_.push_back(conn);
      threads_.emplace_back([this, conn] {
        script_(*conn);
        conn->conn().Close();
      });
    }
  }

  Script script_;
  std::unique_ptr<Listener> ln_;
  std::string addr_;
  std::jthread accept_;
  std::mutex mu_;
  bool closed_ = false;
  std::vector<std::shared_ptr<UpstreamConn>> conns_;
  std::list<std::jthread> threads_;
};

}  // namespace ironwharf::net::proxytest
