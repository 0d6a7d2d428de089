/*
 * Implements Conn and Listener over nonblocking POSIX TCP sockets, and adds dialing, listening and
 * host:port helpers. Each blocking step polls the socket together with an eventfd. Close, a
 * deadline change or a stop signal writes to that eventfd, so the waiting thread returns and
 * rechecks closed state and deadline. TcpConn counts operations in flight so that Close can shut
 * the socket down, wake both directions and close the descriptor only once none remain;
 * TcpListener gets the same effect by holding a mutex across Accept. DialTCP and ListenTCP try
 * each resolved address in order and report the last error.
 */
#include "internal/net/tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

namespace ironwharf::net {

using base::Kind;

// The kinds let callers test errors with Is(Kind::Closed) or Is(Kind::Timeout) instead of matching
// text.
Error ClosedError() { return Error::New("use of closed network connection", Kind::Closed); }
Error TimeoutError() { return Error::New("i/o timeout", Kind::Timeout); }

// Loops because Read may return fewer bytes than asked. End of data before any byte passes through
// as EndOfData; after some bytes it becomes UnexpectedEnd, e.g. 3 of 8 bytes read and then EOF.
Error ReadFull(Conn& c, std::span<std::byte> buf) {
  size_t done = 0;
  while (done < buf.size()) {
    auto n = c.Read(buf.subspan(done));
    if (!n) {
      if (n.error().Is(Kind::EndOfData) && done > 0) return Error::UnexpectedEnd();
      return n.error();
    }
    done += *n;
  }
  return {};
}

namespace {

// ECONNRESET and EPIPE get fixed wording; other codes use strerror with the first letter lowered,
// so "Connection refused" becomes "connection refused", the text the refused-dial test expects.
Error SysError(std::string_view op, int err) {
  if (err == ECONNRESET) return Error::New(fmt::format("{}: connection reset by peer", op));
  if (err == EPIPE) return Error::New(fmt::format("{}: broken pipe", op));
  std::string text = std::strerror(err);  // lower-case first letter, as socket errors read
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return Error::New(fmt::format("{}: {}", op, text));
}

std::string SockaddrText(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    return fmt::format("{}:{}", buf, ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    return fmt::format("[{}]:{}", buf, ntohs(a->sin6_port));
  }
  return "";
}

// The getsockname result is not checked; if it fails, the zeroed storage matches neither family
// and the text is empty.
Addr LocalOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return Addr{"tcp", SockaddrText(ss)};
}

Addr RemoteOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return Addr{"tcp", SockaddrText(ss)};
}

// A zero deadline means none, so poll waits with -1. The time left rounds up, so 0.2 ms left polls
// for 1 ms instead of 0 and does not spin. Waits are capped at 60000 ms, after which the caller
// rechecks.
int PollTimeout(TimePoint deadline) {
  if (deadline == TimePoint{}) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - base::Now()).count();
  if (left <= 0) return 0;
  return left > 60000 ? 60000 : static_cast<int>(left);
}

// A read returns and resets the eventfd counter, so one read consumes any number of Pokes;
// EFD_NONBLOCK keeps it from blocking when the counter is already zero.
void Drain(int efd) {
  uint64_t v;
  [[maybe_unused]] auto r = ::read(efd, &v, sizeof v);
}

// Adds 1 to the counter, which makes the eventfd readable to every poll on it.
void Poke(int efd) {
  uint64_t one = 1;
  [[maybe_unused]] auto r = ::write(efd, &one, sizeof one);
}

// What a blocked operation waits for: the socket, or a wake-up from a deadline change or close.
enum class WaitResult { Ready, Woken, Timeout };

// A poll timeout counts as Timeout only if the deadline has really passed, because PollTimeout
// caps the wait at 60 s. A failed poll such as EINTR and a wake-up both give Woken, so the caller
// loops and rechecks. The wake fd is checked before the socket and is drained even when both are
// ready.
WaitResult WaitFd(int fd, short events, int wake_fd, TimePoint deadline) {
  pollfd pfd[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
  int r = ::poll(pfd, 2, PollTimeout(deadline));
  if (r == 0) return (deadline != TimePoint{} && base::Now() >= deadline) ? WaitResult::Timeout : WaitResult::Woken;
  if (r < 0) return WaitResult::Woken;
  if (pfd[1].revents) {
    Drain(wake_fd);
    return WaitResult::Woken;
  }
  return WaitResult::Ready;
}

class TcpConn final : public Conn {
 public:
  // One eventfd per direction, so a read-deadline change never wakes a blocked write. TCP_NODELAY
  // sends small writes at once. Both addresses are cached for error texts and stay available after
  // Close.
  explicit TcpConn(int fd) : fd_(fd), read_wake_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
                             write_wake_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    local_ = LocalOf(fd_);
    remote_ = RemoteOf(fd_);
  }
  // Close returns only when no operation is in flight, so no Wait can still poll the eventfds
  // closed below.
  ~TcpConn() override {
    Close();
    ::close(read_wake_);
    ::close(write_wake_);
  }

  // A zero-length buffer returns 0 without touching the socket. Each pass rechecks closed and
  // deadline, tries a nonblocking recv, and waits only on EAGAIN; a Woken wait loops back to
  // recheck.
  Result<size_t> Read(std::span<std::byte> buf) override {
    if (buf.empty()) return 0;
    Op op(*this);
    if (!op.ok) return base::Fail(ClosedError());
    // After a read that emptied the socket the next one most likely has to wait: it waits
    // first rather than spend a call on finding nothing there.
    bool wait_first = drained_.exchange(false, std::memory_order_relaxed);
    for (;;) {
      if (closed_.load()) return base::Fail(ClosedError());
      TimePoint dl{read_deadline_.load()};
      if (dl != TimePoint{} && base::Now() >= dl) return base::Fail(TimeoutError());
      if (wait_first) {
        wait_first = false;
        if (Wait(POLLIN, read_wake_, read_deadline_, read_waiting_) == WaitResult::Timeout) {
          return base::Fail(TimeoutError());
        }
        continue;
      }
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
      if (n > 0) {
        // A short read means the socket buffer was emptied: 100 bytes into a 4096-byte buffer sets
        // drained_, so the next Read polls before calling recv.
        drained_.store(static_cast<size_t>(n) < buf.size(), std::memory_order_relaxed);
        return static_cast<size_t>(n);
      }
      // recv returning 0 is the peer's FIN, unless Close's shutdown caused it, in which case the
      // caller sees Closed.
      if (n == 0) {
        if (closed_.load()) return base::Fail(ClosedError());
        return base::Fail(Error::EndOfData());
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        // Failures caused by Close's shutdown are reported as Closed, not as the raw errno.
        if (closed_.load()) return base::Fail(ClosedError());
        return base::Fail(SysError("read tcp " + local_.text + "->" + remote_.text, errno));
      }
      if (Wait(POLLIN, read_wake_, read_deadline_, read_waiting_) == WaitResult::Timeout) {
        return base::Fail(TimeoutError());
      }
    }
  }

  // Loops until every byte is sent, so success returns buf.size() and a partial send just advances
  // done. MSG_NOSIGNAL turns writing to a closed peer into EPIPE instead of SIGPIPE.
  Result<size_t> Write(std::span<const std::byte> buf) override {
    Op op(*this);
    if (!op.ok) return base::Fail(ClosedError());
    size_t done = 0;
    while (done < buf.size()) {
      if (closed_.load()) return base::Fail(ClosedError());
      TimePoint dl{write_deadline_.load()};
      if (dl != TimePoint{} && base::Now() >= dl) return base::Fail(TimeoutError());
      ssize_t n = ::send(fd_, buf.data() + done, buf.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        if (closed_.load()) return base::Fail(ClosedError());
        return base::Fail(SysError("write tcp " + local_.text + "->" + remote_.text, errno));
      }
      if (Wait(POLLOUT, write_wake_, write_deadline_, write_waiting_) == WaitResult::Timeout) {
        return base::Fail(TimeoutError());
      }
    }
    return done;
  }

  // exchange makes every later call a no-op. shutdown makes in-flight recv and send fail or see
  // EOF, the Pokes end any poll, and the wait on active_ keeps the descriptor from being closed
  // and its number reused while an operation still holds it.
  Error Close() override {
    if (closed_.exchange(true)) return {};
    ::shutdown(fd_, SHUT_RDWR);
    Poke(read_wake_);
    Poke(write_wake_);
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return active_ == 0; });
    ::close(fd_);
    return {};
  }

  // Sends FIN while reads keep working, which the echo test relies on; the shutdown errno goes
  // into the error text.
  Error CloseWrite() override {
    if (closed_.load()) return ClosedError();
    if (::shutdown(fd_, SHUT_WR) != 0) return SysError("shutdown", errno);
    return {};
  }

  // Only an operation that waits needs waking; most deadlines are set while nothing does.
  void SetReadDeadline(TimePoint t) override {
    // The store comes before the waiting check. A Wait announced after this store reads the new
    // deadline, and one announced before it is poked; the default sequentially consistent atomics
    // keep that order.
    read_deadline_.store(t);
    if (read_waiting_.load() > 0) Poke(read_wake_);
  }
  void SetWriteDeadline(TimePoint t) override {
    write_deadline_.store(t);
    if (write_waiting_.load() > 0) Poke(write_wake_);
  }
  Addr LocalAddr() const override { return local_; }
  Addr RemoteAddr() const override { return remote_; }
  // Exposed for NativeHandle.
  int fd() const { return fd_; }

 private:
  // Counts operations in progress so that Close releases the descriptor only after they left.
  struct Op {
    // closed_ is read under mu_, the lock Close waits with, so an Op either counts itself before
    // Close waits or sees the close and touches nothing.
    explicit Op(TcpConn& c) : c(c) {
      std::lock_guard lock(c.mu_);
      ok = !c.closed_.load();
      if (ok) ++c.active_;
    }
    ~Op() {
      if (!ok) return;
      std::lock_guard lock(c.mu_);
      // The last operation to leave wakes Close's wait.
      if (--c.active_ == 0) c.cv_.notify_all();
    }
    TcpConn& c;
    bool ok = false;
  };

  // Waits for the socket under the deadline as it stands once the wait is announced: a deadline
  // set after that wakes the wait, one set before it is the one waited for.
  WaitResult Wait(short events, int wake_fd, const std::atomic<TimePoint>& deadline, std::atomic<int>& waiting) {
    // The wait is counted before the deadline is loaded, which pairs with the store-then-check
    // order in the deadline setters.
    waiting.fetch_add(1);
    TimePoint dl{deadline.load()};
    // A deadline already past skips the poll.
    WaitResult r = (dl != TimePoint{} && base::Now() >= dl) ? WaitResult::Timeout : WaitFd(fd_, events, wake_fd, dl);
    waiting.fetch_sub(1);
    return r;
  }

  int fd_;
  int read_wake_;
  int write_wake_;
  // Threads inside Wait per direction; the deadline setters poke only when this count is nonzero.
  std::atomic<int> read_waiting_{0}, write_waiting_{0};
  std::atomic<bool> drained_{false};  // the last read took less than it could: nothing was left
  std::atomic<bool> closed_{false};
  // A zero TimePoint means no deadline.
  std::atomic<TimePoint> read_deadline_{TimePoint{}};
  std::atomic<TimePoint> write_deadline_{TimePoint{}};
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_; Close sleeps on cv_ until it reaches zero.
  int active_ = 0;
  Addr local_, remote_;
};

class TcpListener final : public Listener {
 public:
  // The address is cached at construction, including the port the kernel chose when port 0 was
  // asked for.
  TcpListener(int fd) : fd_(fd), wake_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) { addr_ = LocalOf(fd_); }
  ~TcpListener() override {
    Close();
    ::close(wake_);
  }
  // accept_mu_ is held for the whole call, which serializes Accepts and lets Close wait for a
  // running one by taking the same lock.
  Result<std::unique_ptr<Conn>> Accept() override {
    std::unique_lock lock(accept_mu_);
    for (;;) {
      if (closed_.load()) return base::Fail(ClosedError());
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (c >= 0) return std::unique_ptr<Conn>(new TcpConn(c));
      // ECONNABORTED is a client that left before accept; the loop moves on to the next one.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        if (closed_.load()) return base::Fail(ClosedError());
        if (errno == EMFILE || errno == ENFILE) {
          // Out of descriptors: wait a little rather than spin.
          pollfd p{wake_, POLLIN, 0};
          ::poll(&p, 1, 50);
          continue;
        }
        return base::Fail(SysError("accept tcp " + addr_.text, errno));
      }
      // Waits with no deadline; Woken and Ready both loop back to recheck closed and call accept
      // again.
      WaitFd(fd_, POLLIN, wake_, {});
    }
  }
  Error Close() override {
    // Poking first makes a blocked Accept leave its poll and release accept_mu_, which this lock
    // then waits for before the descriptor closes.
    if (closed_.exchange(true)) return {};
    Poke(wake_);
    std::lock_guard lock(accept_mu_);  // wait for a pending Accept to leave
    ::close(fd_);
    return {};
  }
  Addr Address() const override { return addr_; }

 private:
  int fd_;
  int wake_;
  std::atomic<bool> closed_{false};
  std::mutex accept_mu_;
  Addr addr_;
};

}  // namespace

// Any Conn not created as a TcpConn yields -1.
int NativeHandle(Conn& c) {
  auto* t = dynamic_cast<TcpConn*>(&c);
  return t ? t->fd() : -1;
}

// Brackets select the IPv6 form; otherwise the last colon splits, and a colon left in the host is
// refused. "[::1]:4040" gives "::1" and "4040"; ":0" gives "" and "0"; "::1:80" leaves "::1" as
// host and fails; "localhost" has no colon and fails for a missing port.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hp) {
  auto err = [&](std::string_view why) {
    return base::Fail(Error::New(fmt::format("address {}: {}", hp, why)));
  };
  std::string host, port;
  if (!hp.empty() && hp[0] == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return err("missing ']' in address");
    host = std::string(hp.substr(1, end - 1));
    std::string_view rest = hp.substr(end + 1);
    if (rest.empty()) return err("missing port in address");
    if (rest[0] != ':') return err("missing port in address");
    port = std::string(rest.substr(1));
    if (port.find(':') != std::string::npos || port.find(']') != std::string::npos) return err("too many colons in address");
  } else {
    size_t colon = hp.rfind(':');
    if (colon == std::string_view::npos) return err("missing port in address");
    host = std::string(hp.substr(0, colon));
    port = std::string(hp.substr(colon + 1));
    if (host.find(':') != std::string::npos) return err("too many colons in address");
    if (host.find('[') != std::string::npos || host.find(']') != std::string::npos) return err("unexpected '[' in address");
  }
  return std::make_pair(host, port);
}

// A colon in the host means an IPv6 literal, so it is bracketed: "::1" and "80" give "[::1]:80".
std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

Result<std::unique_ptr<Conn>> DialTCP(const std::string& host, const std::string& port,
                                      const base::Stop& stop, base::Duration timeout) {
  // The child Stop ends on the caller's stop and, when a timeout is given, on that timeout too.
  base::Stop dial = timeout.count() > 0 ? stop.WithTimeout(timeout) : stop.Child();
  std::string what = "dial tcp " + JoinHostPort(host, port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  // For dialing, an empty host means localhost; ListenTCP passes null instead and gets the
  // wildcard address.
  std::string lookup = host.empty() ? "localhost" : host;
  int rc = ::getaddrinfo(lookup.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    return base::Fail(Error::New(fmt::format("{}: lookup {}: {}", what, lookup,
                                             rc == EAI_NONAME ? "no such host" : gai_strerror(rc))));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, freeaddrinfo);
  Error last;
  int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  // The stop callback pokes the eventfd, so a pending connect poll wakes at once instead of at the
  // end of its 100 ms slice.
  auto reg = dial.OnStop([wake] { Poke(wake); });
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    if (dial.Stopped()) break;
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = SysError(what, errno);
      continue;
    }
    int r = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    // A nonblocking connect reports EINPROGRESS. Writability is polled in 100 ms slices, so the
    // stop state is rechecked even without a poke.
    if (r != 0 && errno == EINPROGRESS) {
      while (!dial.Stopped()) {
        pollfd p[2] = {{fd, POLLOUT, 0}, {wake, POLLIN, 0}};
        int pr = ::poll(p, 2, 100);
        // Any event on the socket ends the wait, including POLLERR from a refused connect;
        // SO_ERROR below tells success from failure.
        if (pr > 0 && p[0].revents) break;
      }
      if (dial.Stopped()) {
        ::close(fd);
        break;
      }
      int soerr = 0;
      socklen_t len = sizeof soerr;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
      r = soerr == 0 ? 0 : -1;
      // errno carries the connect result into SysError below, so ECONNREFUSED reads "...: connect:
      // connection refused".
      errno = soerr;
    }
    if (r == 0) {
      ::close(wake);
      return std::unique_ptr<Conn>(new TcpConn(fd));
    }
    last = SysError(what + ": connect", errno);
    ::close(fd);
  }
  // The callback is unregistered before the eventfd is closed, so a later stop does not write to
  // it.
  reg.Reset();
  ::close(wake);
  // A stop takes precedence over per-address errors. A timeout cause becomes "<what>: i/o timeout"
  // with Kind::Timeout, and any other cause is wrapped with the dial text.
  if (dial.Stopped()) {
    Error cause = dial.Cause();
    if (cause.Is(Kind::Timeout)) return base::Fail(Error::WithCause(what + ": i/o timeout", cause, Kind::Timeout));
    return base::Fail(Error::Wrap(what, cause));
  }
  // "no address" is used only when the loop recorded no error.
  return base::Fail(last ? last : Error::New(what + ": no address"));
}

Result<std::unique_ptr<Conn>> DialTCP(const std::string& hostport, const base::Stop& stop,
                                      base::Duration timeout) {
  auto hp = SplitHostPort(hostport);
  if (!hp) return base::Fail(Error::Wrap("dial tcp", hp.error()));
  return DialTCP(hp->first, hp->second, stop, timeout);
}

Result<std::unique_ptr<Listener>> ListenTCP(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  // A null host with AI_PASSIVE resolves to the wildcard address, so ":0" listens on every
  // interface.
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  std::string what = "listen tcp " + JoinHostPort(host, port);
  if (rc != 0) return base::Fail(Error::New(fmt::format("{}: {}", what, gai_strerror(rc))));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, freeaddrinfo);
  Error last;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = SysError(what, errno);
      continue;
    }
    int one = 1;
    // SO_REUSEADDR lets a new listener bind a port whose old connections are still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The first address that both binds and listens wins, with a backlog of 1024 pending
    // connections.
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, 1024) == 0) {
      return std::unique_ptr<Listener>(new TcpListener(fd));
    }
    last = SysError("listen tcp " + JoinHostPort(host, port) + ": bind", errno);
    ::close(fd);
  }
  return base::Fail(last ? last : Error::New(what + ": no address"));
}

Result<std::unique_ptr<Listener>> ListenTCP(const std::string& hostport) {
  auto hp = SplitHostPort(hostport);
  if (!hp) return base::Fail(Error::Wrap("listen tcp", hp.error()));
  return ListenTCP(hp->first, hp->second);
}

}  // namespace ironwharf::net
