// A bare TCP relay for the end-to-end benchmark. Two of them in a row carry a visitor's bytes
// over as many loopback connections as the tunnel does (visitor -> tunnel server -> agent ->
// local service) and do nothing else with them, so a run through them shows what those hops
// alone cost on this machine: a bound for the tunnel on the same machine.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ironwharf::bench {

class Relay {
 public:
  // Listens on a free loopback port and forwards every connection to 127.0.0.1:to_port.
  explicit Relay(int to_port) : to_port_(to_port) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 256) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    accepter_ = std::jthread([this] { AcceptLoop(); });
  }
  ~Relay() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    if (accepter_.joinable()) accepter_.join();
    {
      std::lock_guard lock(mu_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    pumps_.clear();  // joins
    for (int fd : fds_) ::close(fd);
    ::close(listen_fd_);
  }
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  int Port() const { return port_; }  // 0 when the relay could not listen
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  void AcceptLoop() {
    for (;;) {
      int in = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (in < 0) return;
      int out = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(to_port_));
      if (::connect(out, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(in);
        ::close(out);
        continue;
      }
      int one = 1;
      ::setsockopt(in, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ::setsockopt(out, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::lock_guard lock(mu_);
      fds_.push_back(in);
      fds_.push_back(out);
      pumps_.emplace_back([in, out] { Pump(in, out); });
      pumps_.emplace_back([in, out] { Pump(out, in); });
    }
  }

  // Copies from one socket to the other until the end, then passes the end on.
  static void Pump(int from, int to) {
    std::vector<char> buf(256 * 1024);
    for (;;) {
      ssize_t n = ::read(from, buf.data(), buf.size());
      if (n <= 0) break;
      for (ssize_t off = 0; off < n;) {
        ssize_t w = ::send(to, buf.data() + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
        if (w <= 0) return;
        off += w;
      }
    }
    ::shutdown(to, SHUT_WR);
  }

  const int to_port_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::vector<int> fds_;
  std::list<std::jthread> pumps_;
  std::jthread accepter_;
};

}  // namespace ironwharf::bench
