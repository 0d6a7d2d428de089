// The client transport: dialling (TCP, then TLS for https), the pool of idle connections with
// its expiry thread, and one exchange: the request head, the body written by a thread of its
// own while the answer's head is read, and the answer's body streamed to the caller.
#include <poll.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/base/format.h"
#include "internal/net/client.h"
#include "internal/net/prefixed_conn.h"
#include "internal/net/target.h"
#include "internal/net/tcp.h"
#include "internal/net/tls.h"
#include "internal/net/wire.h"

namespace ironwharf::net {

using base::Kind;

namespace {

// Caps the size of the response head passed to the parser; a larger head makes ReadHead fail.
constexpr size_t kMaxResponseHead = 1 << 20;
// Up to five informational answers are allowed before the final one; a sixth fails the exchange.
constexpr int kMax1xx = 5;

// One pooled connection together with its buffered reader. key names the idle list it goes back
// to. The destructor's Close also stops any body writer that shares conn.
struct PersistConn {
  PersistConn(std::unique_ptr<Conn> c, int raw_fd, std::string k)
      : conn(std::move(c)), fd(raw_fd), reader(*conn), key(std::move(k)) {}
  ~PersistConn() {
    // conn is null after a 101 answer has moved it out to the caller.
    if (conn) conn->Close();
  }
  std::shared_ptr<Conn> conn;  // shared with a body-writing thread that may outlive the exchange
  int fd;  // the TCP socket under it, for the liveness check; -1 when unknown
  wire::Reader reader;
  std::string key;
};

// True when an idle connection can no longer carry a request: the server closed it or sent
// something unasked.
bool Stale(PersistConn& pc) {
  // Bytes already buffered on an idle connection were never asked for, so the stream is out of
  // step.
  if (pc.reader.Buffered() > 0) return true;
  if (pc.fd < 0) return false;
  pollfd p{pc.fd, static_cast<short>(POLLIN | POLLRDHUP), 0};
  // A zero timeout makes poll only look, never wait. Readable data, end of stream, hang-up or a
  // poll error (-1) all count as stale.
  return ::poll(&p, 1, 0) != 0;
}

struct Target {
  std::string scheme, host, port, key, host_header;
};

Result<Target> TargetOf(const Request& req) {
  const auto& u = req.url;
  Target t;
  t.scheme = base::ToLower(std::string_view(u.scheme()));
  if (t.scheme == "ws") t.scheme = "http";
  if (t.scheme == "wss") t.scheme = "https";
  if (t.scheme != "http" && t.scheme != "https") {
    return base::Fail(Error::New("unsupported protocol scheme " + base::Quote(std::string_view(u.scheme()))));
  }
  t.host = u.host_address();
  if (t.host.empty()) return base::Fail(Error::New("http: no Host in request URL"));
  t.port = u.has_port() && !u.port().empty() ? std::string(u.port()) : (t.scheme == "https" ? "443" : "80");
  t.key = t.scheme + "|" + t.host + "|" + t.port;
  t.host_header = !req.host.empty() ? req.host : std::string(u.encoded_host_and_port());
  return t;
}

// Only these methods are sent again after a reused connection closes before answering.
bool IdempotentMethod(std::string_view m) { return m == "GET" || m == "HEAD" || m == "OPTIONS" || m == "TRACE"; }

// What the body-writing thread reports; read by others only after it has been joined.
struct WriteState {
  std::atomic<bool> done{false};
  Error err;
};

// Runs on its own thread. It sends the byte Exchange already read (first), then the rest of the
// body in pieces. Each piece is a chunk when chunked, otherwise sent as is. On failure it closes
// the connection.
void WriteBody(std::shared_ptr<Conn> conn, std::shared_ptr<Body> body, std::string first, int64_t length, bool chunked,
               WriteState* ws) {
  // A short body of known length needs no more room than it has.
  constexpr auto kPiece = static_cast<int64_t>(kBodyPieceSize);
  // For example, length 100 gives a 100-byte buffer; an unknown length (0 or -1) gives a full
  // piece.
  std::vector<std::byte> buf(static_cast<size_t>(length > 0 ? std::min(length, kPiece) : kPiece));
  std::string frame;
  int64_t sent = 0;
  Error err;
  auto emit = [&](std::span<const std::byte> data) -> Error {
    Result<size_t> w;
    if (chunked) {
      frame.clear();
      // The chunk size is in hex: a 4096-byte piece is framed as "1000\r\n".
      frame += fmt::format("{:x}\r\n", data.size());
      frame.append(reinterpret_cast<const char*>(data.data()), data.size());
      frame += "\r\n";
      w = conn->Write(frame);
    } else {
      w = conn->Write(data);
    }
    sent += static_cast<int64_t>(data.size());
    return w ? Error() : w.error();
  };
  if (!first.empty()) err = emit(std::as_bytes(std::span(first.data(), first.size())));
  while (!err) {
    size_t want = buf.size();
    if (length > 0) {
      if (sent >= length) break;
      // With a known length, no more than the remaining bytes are read. For example, length 10
      // with 8 sent asks for 2, so a source longer than its length is cut off.
      want = static_cast<size_t>(std::min<int64_t>(length - sent, static_cast<int64_t>(want)));
    }
    auto n = body->Read(std::span(buf.data(), want));
    if (!n) {
      // An UnexpectedEnd also counts as EndOfData, so it is excluded here and treated as a
      // failure.
      if (!n.error().Is(Kind::EndOfData) || n.error().Is(Kind::UnexpectedEnd)) {
        err = n.error();
      } else if (length > 0 && sent < length) {
        // A clean end before the promised length fails. For example, length 10 with 8 bytes gives
        // "ContentLength=10 with Body length 8".
        err = Error::New(fmt::format("http: ContentLength={} with Body length {}", length, sent));
      }
      break;
    }
    err = emit(std::span<const std::byte>(buf.data(), *n));
  }
  // The last chunk is written only after a fully successful body, so a failed body never looks
  // complete to the server.
  if (!err && chunked) {
    auto w = conn->Write(std::string_view("0\r\n\r\n"));
    if (!w) err = w.error();
  }
  if (err) conn->Close();  // the answer can no longer come: wake the reader
  ws->err = err;
  // done is stored after err, so a thread that sees done and then joins reads the final error.
  ws->done.store(true);
}

}  // namespace

// The transport's shared state. It is held by shared_ptr so that answer bodies can refer back to
// it weakly and return connections to the pool.
struct Transport::Impl {
  explicit Impl(TransportOptions o) : opts(std::move(o)) {}
  ~Impl() { Close(); }

  TransportOptions opts;
  std::mutex mu;
  std::condition_variable cv;
  struct Idle {
    std::unique_ptr<PersistConn> pc;
    TimePoint since;
  };
  // Keyed by the target key; each vector works as a stack, so GetIdle hands out the most recently
  // returned connection first.
  std::map<std::string, std::vector<Idle>> idle;
  // Body-writing threads whose exchange ended while they still waited for the request body
  // (a source on another connection, say); joined once they finish, or by Close.
  struct Orphan {
    std::unique_ptr<WriteState> state;
    std::jthread thread;  // declared last: joined before the state it writes goes
  };
  std::vector<Orphan> orphans;
  // Once set, Put discards connections and Adopt starts no reaper.
  bool closed = false;
  std::jthread reaper;
  // When the reaper means to look again (max: not until woken). Only a connection that runs out
  // before then needs to wake it.
  TimePoint reaper_wake = TimePoint::max();

  void Adopt(std::jthread thread, std::unique_ptr<WriteState> state) {
    {
      std::lock_guard lock(mu);
      orphans.push_back({std::move(state), std::move(thread)});
      // The reaper joins the orphan once its done flag is set; it is started here if no reaper
      // runs yet.
      if (!reaper.joinable() && !closed) reaper = std::jthread([this] { ReapLoop(); });
    }
    // Wakes the reaper so it starts checking orphans every 100 ms.
    cv.notify_all();
  }

  // Expired entries are dropped as they are met. Dropped connections live in drop until after the
  // lock is released, so closing them never happens under mu. The stale check runs outside the
  // lock; a stale connection leads to another try on the same list.
  std::unique_ptr<PersistConn> GetIdle(const std::string& key) {
    std::vector<std::unique_ptr<PersistConn>> drop;
    std::unique_ptr<PersistConn> got;
    {
      std::lock_guard lock(mu);
      auto it = idle.find(key);
      if (it == idle.end()) return nullptr;
      auto& list = it->second;
      TimePoint now = base::Now();
      while (!list.empty() && !got) {
        Idle i = std::move(list.back());
        list.pop_back();
        if (now - i.since >= opts.idle_timeout) {
          drop.push_back(std::move(i.pc));
        } else {
          got = std::move(i.pc);
        }
      }
      // Removing empty lists keeps the map from growing with keys that have no idle connections.
      if (list.empty()) idle.erase(it);
    }
    if (got && Stale(*got)) {
      drop.push_back(std::move(got));
      return GetIdle(key);
    }
    return got;
  }

  void Put(std::unique_ptr<PersistConn> pc) {
    {
      std::lock_guard lock(mu);
      if (closed || opts.max_idle_per_host <= 0) return;  // pc closes after the lock is gone
      auto& list = idle[pc->key];
      if (static_cast<int>(list.size()) >= opts.max_idle_per_host) return;
      TimePoint now = base::Now();
      list.push_back({std::move(pc), now});
      if (!reaper.joinable()) reaper = std::jthread([this] { ReapLoop(); });
      // Skips waking the reaper when it is already due to look no later than this connection's
      // expiry. When the reaper waits with no deadline (max), it is always woken.
      if (now + opts.idle_timeout >= reaper_wake) return;
    }
    cv.notify_all();
  }

  // Closes idle connections as their time runs out, and joins orphaned writers that are done.
  void ReapLoop() {
    // The lock is held throughout except while connections are closed or finished writers are
    // joined.
    std::unique_lock lock(mu);
    while (!closed) {
      std::vector<Orphan> finished;
      for (auto it = orphans.begin(); it != orphans.end();) {
        if (it->state->done.load()) {
          finished.push_back(std::move(*it));
          it = orphans.erase(it);
        } else {
          ++it;
        }
      }
      // Destroying the finished orphans joins their threads, which is done unlocked; the loop then
      // starts over with fresh state.
      if (!finished.empty()) {
        lock.unlock();
        finished.clear();
        lock.lock();
        continue;
      }
      std::optional<TimePoint> next;
      // A writer finishing does not notify the condition variable, so orphans are checked again
      // every 100 ms.
      if (!orphans.empty()) next = base::Now() + std::chrono::milliseconds(100);
      for (auto& [key, list] : idle) {
        for (auto& i : list) {
          TimePoint at = i.since + opts.idle_timeout;
          if (!next || at < *next) next = at;
        }
      }
      // Nothing to watch: sleeps until Put, Adopt, CloseIdle or Close notifies.
      if (!next) {
        reaper_wake = TimePoint::max();
        cv.wait(lock);
        continue;
      }
      if (base::Now() < *next) {
        // Publishing the wake time lets Put skip notifying for connections that expire later.
        reaper_wake = *next;
        cv.wait_until(lock, *next);
        reaper_wake = TimePoint::max();
        continue;
      }
      std::vector<std::unique_ptr<PersistConn>> drop;
      TimePoint now = base::Now();
      for (auto it = idle.begin(); it != idle.end();) {
        auto& list = it->second;
        for (auto li = list.begin(); li != list.end();) {
          // Uses the same expiry rule as GetIdle; expired connections are closed after the unlock
          // below.
          if (now - li->since >= opts.idle_timeout) {
            drop.push_back(std::move(li->pc));
            li = list.erase(li);
          } else {
            ++li;
          }
        }
        it = list.empty() ? idle.erase(it) : std::next(it);
      }
      lock.unlock();
      drop.clear();
      lock.lock();
    }
  }

  // Only idle connections are closed, when the swapped-out map is destroyed after the lock is
  // released; connections in use are untouched.
  void CloseIdle() {
    std::map<std::string, std::vector<Idle>> drop;
    {
      std::lock_guard lock(mu);
      drop.swap(idle);
    }
    cv.notify_all();
  }

  void Close() {
    std::map<std::string, std::vector<Idle>> drop;
    std::vector<Orphan> left;
    {
      std::lock_guard lock(mu);
      closed = true;
      drop.swap(idle);
      left.swap(orphans);
    }
    cv.notify_all();
    // A thread cannot join itself, so a Close running on the reaper thread skips the join.
    if (reaper.joinable() && reaper.get_id() != std::this_thread::get_id()) reaper.join();
    left.clear();  // joins; each ends when its request body does
  }

  Result<std::unique_ptr<PersistConn>> Dial(const Target& t, const base::Stop& stop) {
    // The connect timeout bounds only the dial. With no timeout, a child stop still follows the
    // caller's stop.
    base::Stop dial_stop = opts.connect_timeout.count() > 0 ? stop.WithTimeout(opts.connect_timeout) : stop.Child();
    Result<std::unique_ptr<Conn>> raw = opts.dial ? opts.dial(t.host, t.port, dial_stop)
                                                  : DialTCP(t.host, t.port, dial_stop, opts.connect_timeout);
    if (!raw) return base::Fail(raw.error());
    // The socket handle is taken before TLS wraps the stream, since the wrapped stream no longer
    // exposes it.
    int fd = NativeHandle(**raw);
    if (t.scheme == "https") {
      TLSClientOptions o;
      o.server_name = t.host;
      o.insecure_skip_verify = opts.insecure_skip_verify;
      o.ca_file = opts.ca_file;
      o.alpn = {"http/1.1"};
      base::Stop hs = opts.tls_handshake_timeout.count() > 0 ? stop.WithTimeout(opts.tls_handshake_timeout)
                                                             : stop.Child();
      auto tc = ClientTLS(std::move(*raw), o, hs);
      if (!tc) {
        // Only when the handshake's own timeout fired, and the caller's stop did not, is the
        // failure reported as a TLS handshake timeout.
        if (hs.Stopped() && !stop.Stopped()) {
          return base::Fail(Error::WithCause("http: TLS handshake timeout", tc.error(), Kind::Timeout));
        }
        return base::Fail(tc.error());
      }
      raw = std::move(tc);
    }
    return std::make_unique<PersistConn>(std::move(*raw), fd, t.key);
  }
};

namespace {

// The body of an answer: reads from the connection, and gives the connection back to the pool
// when it has been read to its end and may carry another request.
class ClientBody final : public Body {
 public:
  // Length counts down Content-Length. Chunked decodes chunks. UntilEnd reads until the server
  // closes, so the connection is never reused.
  enum class Mode { Length, Chunked, UntilEnd };

  Result<size_t> Read(std::span<std::byte> buf) override {
    if (closed_) return base::Fail(Error::New("http: read on closed response body", Kind::Closed));
    if (err_) return base::Fail(err_);
    if (done_) return base::Fail(Error::EndOfData());
    if (buf.empty()) return 0;
    Result<size_t> n;
    if (mode_ == Mode::Length) {
      size_t want = static_cast<size_t>(std::min<int64_t>(remaining_, static_cast<int64_t>(buf.size())));
      n = pc_->reader.ReadRaw(buf.first(want));
      if (n) {
        remaining_ -= static_cast<int64_t>(*n);
        // Reaching zero finishes the exchange on the read that delivers the last bytes, before any
        // EndOfData. For example, with length 10, reads of 6 and then 4 finish on the second read.
        if (remaining_ == 0) Finish(!close_);
        return n;
      }
      // The connection ending before the announced length is reported as UnexpectedEnd.
      if (n.error().Is(Kind::EndOfData)) n = base::Fail(Error::UnexpectedEnd());
    } else if (mode_ == Mode::Chunked) {
      n = pc_->reader.ReadChunked(*parser_, buf);
      if (n) return n;
      if (n.error().Is(Kind::EndOfData) && !n.error().Is(Kind::UnexpectedEnd)) {
        Finish(!close_);
        return n;
      }
    } else {
      n = pc_->reader.ReadRaw(buf);
      if (n) return n;
      if (n.error().Is(Kind::EndOfData)) {
        Finish(false);
        return n;
      }
    }
    // When a stop closed the connection, the caller gets the stop's cause instead of the resulting
    // read error.
    err_ = canceled_->load() ? stop_.Cause() : n.error();
    Finish(false);
    return base::Fail(err_);
  }

  Error Close() override {
    // Closing before the end leaves unread bytes on the connection, so it is never pooled.
    if (!done_) Finish(false);
    closed_ = true;
    return {};
  }

  ~ClientBody() override { Close(); }

  // The exchange's state moves into the body once the answer's head has arrived.
  std::weak_ptr<Transport::Impl> impl_;
  std::unique_ptr<PersistConn> pc_;
  std::unique_ptr<wire::ResponseParser> parser_;
  Mode mode_ = Mode::UntilEnd;
  int64_t remaining_ = 0;
  bool close_ = false;
  base::Stop stop_;
  base::Stop::Registration reg_;
  std::shared_ptr<std::atomic<bool>> canceled_;
  std::unique_ptr<WriteState> ws_;
  std::jthread writer_;  // declared after the state it writes

  // Ends the exchange: the connection goes back to the pool when it may carry another request.
  void Finish(bool reusable) {
    if (done_) return;
    done_ = true;
    reg_.Reset();
    if (canceled_->load()) reusable = false;
    // The transport may already be gone, and then the connection is simply closed.
    auto impl = impl_.lock();
    if (writer_.joinable()) {
      if (!ws_->done.load()) {
        // The server answered before taking the whole request body; the rest cannot follow.
        // The writer may be waiting for the body's source, so it is not waited for here.
        reusable = false;
        pc_->conn->Close();
        if (impl) {
          impl->Adopt(std::move(writer_), std::move(ws_));
        } else {
          // With no transport to adopt it, the writer is joined here, which lasts until its body
          // source ends.
          writer_.join();
        }
      } else {
        writer_.join();
        if (ws_->err) reusable = false;
      }
    }
    // Bytes past the end of the body mean the stream is out of step for the next request.
    if (reusable && pc_->reader.Buffered() > 0) reusable = false;
    if (reusable && impl) {
      impl->Put(std::move(pc_));
    } else {
      pc_.reset();
    }
    parser_.reset();
  }

 private:
  bool done_ = false;
  bool closed_ = false;
  Error err_;  // a failed body keeps failing
};

// One request on one connection. On failure `retryable` tells whether the request may be sent
// again on another connection.
Result<Response> Exchange(const std::shared_ptr<Transport::Impl>& impl, std::unique_ptr<PersistConn> pc,
                          Request& req, const Target& t, bool reused, bool& retryable) {
  // Set true only on the two early failures below, where the request may be repeated on another
  // connection.
  retryable = false;
  // The head.
  std::string head;
  head.reserve(512);
  head += req.method;
  head += ' ';
  // CONNECT takes the authority form, host and port, instead of a path.
  head += req.method == "CONNECT" ? t.host_header : RequestURI(req.url);
  head += " HTTP/1.1\r\nHost: ";
  head += t.host_header;
  head += "\r\n";
  // The filter names the fields this function writes itself, from the target and from the body
  // framing.
  wire::AppendFields(head, req.header, [](std::string_view name) {
    return base::EqualFold(name, "Host") || base::EqualFold(name, "Content-Length") ||
           base::EqualFold(name, "Transfer-Encoding");
  });
  bool has_body = !Body::IsEmpty(req.body);
  int64_t length = req.content_length;
  std::string first;
  if (has_body && length == 0) {
    // Zero with a body means "unknown": see whether there is anything at all.
    std::byte b[1];
    // A one-byte probe. For example, a body yielding "abc" gives first="a" and length -1, so the
    // body goes chunked. A body that ends cleanly is treated as no body.
    auto n = req.body->Read(b);
    if (!n && n.error().Is(Kind::EndOfData) && !n.error().Is(Kind::UnexpectedEnd)) {
      has_body = false;
    } else if (!n) {
      return base::Fail(Error::Wrap("http: ContentLength=0 with Body reading failed", n.error()));
    } else {
      first.assign(reinterpret_cast<const char*>(b), 1);
      length = -1;
    }
  }
  if (!has_body) length = 0;
  const bool chunked = has_body && length < 0;
  // POST, PUT and PATCH announce Content-Length: 0 even with no body; other bodyless methods send
  // no framing field.
  if (length > 0 || (length == 0 && (req.method == "POST" || req.method == "PUT" || req.method == "PATCH"))) {
    head += fmt::format("Content-Length: {}\r\n", length);
  } else if (chunked) {
    head += "Transfer-Encoding: chunked\r\n";
  }
  if (req.close && !req.header.HasToken("Connection", "close")) head += "Connection: close\r\n";
  head += "\r\n";

  auto canceled = std::make_shared<std::atomic<bool>>(false);
  Conn* conn = pc->conn.get();
  // A stop closes the connection, which wakes any blocked read or write. canceled lets later code
  // tell this close apart from a network failure.
  base::Stop::Registration reg = req.stop.OnStop([conn, canceled] {
    canceled->store(true);
    conn->Close();
  });
  auto fail = [&](Error err) -> Result<Response> {
    if (canceled->load() || req.stop.Stopped()) err = req.stop.Cause();
    return base::Fail(err);
  };

  if (auto w = conn->Write(head); !w) {
    retryable = reused && !has_body;  // nothing reached the server
    return fail(w.error());
  }
  std::unique_ptr<WriteState> ws;
  std::jthread writer;
  if (has_body) {
    ws = std::make_unique<WriteState>();
    // The writer starts after the head, so the body is sent while the answer's head is read below,
    // and a server that answers early is not blocked. It holds its own references to the
    // connection and the body, so it may outlive this call.
    writer = std::jthread(WriteBody, pc->conn, req.body, std::move(first), length, chunked, ws.get());
  }
  // On failure paths, a finished writer is joined. An unfinished one is stopped by closing the
  // connection and handed to the reaper rather than waited for.
  auto stop_writer = [&] {
    if (!writer.joinable()) return;
    if (ws->done.load()) {
      writer.join();
      return;
    }
    conn->Close();
    impl->Adopt(std::move(writer), std::move(ws));
  };

  // The answer's head, after any informational answers.
  if (impl->opts.response_header_timeout.count() > 0) {
    // The timeout covers the heads only, informational ones included, and is cleared once the
    // final head arrives.
    conn->SetReadDeadline(base::Now() + impl->opts.response_header_timeout);
  }
  std::unique_ptr<wire::ResponseParser> parser;
  for (int n1xx = 0;;) {
    parser = std::make_unique<wire::ResponseParser>();
    parser->header_limit(kMaxResponseHead);
    parser->body_limit(boost::none);
    if (req.method == "HEAD") parser->skip(true);
    if (Error e = pc->reader.ReadHead(*parser)) {
      std::string_view got = pc->reader.PeekBuffered();
      Error err = e;
      // Bytes that do not start with "HTTP/" are reported with their first line quoted.
      if (!got.empty() && !got.starts_with("HTTP/")) {
        std::string_view line = got.substr(0, got.find_first_of("\r\n"));
        err = Error::New("http: transport connection broken: malformed HTTP response " + base::Quote(line));
      } else if (e.Is(Kind::EndOfData) && reused) {
        // A reused connection that ends before any answer was most likely closed by the server
        // while idle. It is retried only without a body and for an idempotent method.
        retryable = !has_body && IdempotentMethod(req.method);
        err = Error::New("http: server closed idle connection");
      } else if (e.Is(Kind::Timeout) && impl->opts.response_header_timeout.count() > 0 && !canceled->load()) {
        err = Error::WithCause("http: timeout awaiting response headers", e, Kind::Timeout);
      }
      stop_writer();
      // When the writer failed, its error is reported in place of the read error.
      if (ws && ws->err && !canceled->load()) err = ws->err;
      return fail(err);
    }
    int status = parser->get().result_int();
    if (status < 100) {
      // Three digits, but no status: the service's answer cannot be passed on as it stands.
      stop_writer();
      // Three-digit padding: a status of 42 is shown as "042".
      return fail(Error::New(fmt::format("malformed HTTP status code \"{:03d}\"", status)));
    }
    // 101 is a final answer. A 100 is skipped silently, while other 1xx heads go to the caller's
    // hook.
    if (status >= 100 && status < 200 && status != 101) {
      if (++n1xx > kMax1xx) {
        stop_writer();
        return fail(Error::New("http: too many 1xx informational responses"));
      }
      if (status != 100 && req.on_informational) {
        base::HeaderMap h;
        for (const auto& f : parser->get()) h.Add(f.name_string(), f.value());
        req.on_informational(status, h);
      }
      continue;
    }
    break;
  }
  if (impl->opts.response_header_timeout.count() > 0) conn->SetReadDeadline({});

  auto& msg = parser->get();
  Response res;
  res.status = msg.result_int();
  res.reason = std::string(msg.reason());
  // The parser gives the version as major*10+minor, so 10 becomes "HTTP/1.0".
  res.proto = msg.version() == 11 ? "HTTP/1.1" : fmt::format("HTTP/{}.{}", msg.version() / 10, msg.version() % 10);
  for (const auto& f : msg) {
    // The body reaches the caller already decoded, so the transfer coding is not passed on.
    if (base::EqualFold(f.name_string(), "Transfer-Encoding")) continue;
    res.header.Add(f.name_string(), f.value());
  }
  res.close = !parser->keep_alive() || req.close;

  // The connection leaves the pool for good. It is handed to the caller together with any bytes
  // already buffered past the head, once the request body has been fully written.
  if (res.status == 101) {
    if (writer.joinable()) writer.join();
    reg.Reset();
    if (canceled->load()) return fail(Error::New("canceled"));
    if (ws && ws->err) return base::Fail(ws->err);
    std::string buffered = pc->reader.TakeBuffered();
    std::shared_ptr<Conn> c(std::move(pc->conn));
    res.upgraded = std::make_unique<PrefixedConn>(std::move(c), std::move(buffered));
    res.content_length = 0;
    return res;
  }

  auto body = std::make_shared<ClientBody>();
  body->impl_ = impl;
  body->pc_ = std::move(pc);
  body->close_ = res.close;
  body->stop_ = req.stop;
  body->reg_ = std::move(reg);
  body->canceled_ = canceled;
  body->writer_ = std::move(writer);
  body->ws_ = std::move(ws);
  // For HEAD, content_length keeps the announced length, or -1 when none was given. For example,
  // HEAD with Content-Length: 500 reports 500 with an empty body.
  bool bodyless = req.method == "HEAD" || res.status == 204 || res.status == 304;
  auto cl = parser->content_length();
  if (bodyless || (!parser->chunked() && cl && *cl == 0)) {
    res.content_length = bodyless ? (cl ? static_cast<int64_t>(*cl) : -1) : 0;
    // Nothing is left to read, so the connection may go back to the pool at once.
    body->Finish(!res.close);
    res.body = Body::Empty();
    return res;
  }
  if (parser->chunked()) {
    body->mode_ = ClientBody::Mode::Chunked;
    body->parser_ = std::move(parser);
    res.content_length = -1;
  } else if (cl) {
    body->mode_ = ClientBody::Mode::Length;
    body->remaining_ = static_cast<int64_t>(*cl);
    res.content_length = static_cast<int64_t>(*cl);
  } else {
    body->mode_ = ClientBody::Mode::UntilEnd;
    // With no framing, the answer ends only when the connection closes, so it must not be reused.
    body->close_ = true;
    res.close = true;
    res.content_length = -1;
  }
  res.body = std::move(body);
  return res;
}

}  // namespace

Transport::Transport(TransportOptions opts) : impl_(std::make_shared<Impl>(std::move(opts))) {}
Transport::~Transport() { Close(); }

void Transport::CloseIdleConnections() { impl_->CloseIdle(); }
void Transport::Close() { impl_->Close(); }

// At most two attempts. The second happens only when the first failed in a way marked retryable,
// and it may take another idle connection or dial a new one.
Result<Response> Transport::RoundTrip(Request& req) {
  auto t = TargetOf(req);
  if (!t) return base::Fail(t.error());
  for (int attempt = 0;; ++attempt) {
    if (req.stop.Stopped()) return base::Fail(req.stop.Cause());
    bool reused = true;
    std::unique_ptr<PersistConn> pc = impl_->GetIdle(t->key);
    if (!pc) {
      reused = false;
      auto d = impl_->Dial(*t, req.stop);
      // A dial that failed because of the caller's stop reports the stop's cause.
      if (!d) return base::Fail(req.stop.Stopped() ? req.stop.Cause() : d.error());
      pc = std::move(*d);
    }
    bool retryable = false;
    auto res = Exchange(impl_, std::move(pc), req, *t, reused, retryable);
    if (res || !retryable || attempt > 0) return res;
  }
}

std::shared_ptr<Transport> DefaultTransport() {
  // A function-local static: one transport for the whole process, created once on first use.
  static std::shared_ptr<Transport> t = std::make_shared<Transport>();
  return t;
}

}  // namespace ironwharf::net
