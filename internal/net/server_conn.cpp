#include <ctime>
#include <exception>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "internal/base/timer.h"
#include "internal/net/server_conn.h"
#include "internal/net/target.h"

namespace ironwharf::net::server_detail {

using base::Kind;

namespace {

// A time long ago: a read deadline set to it ends a waiting read at once.
const TimePoint kLongAgo{std::chrono::nanoseconds(1)};
// After a handler that left its request body unread, this much more is read and dropped to
// keep the connection; a longer body costs the connection instead.
constexpr size_t kMaxDrainBytes = 256 * 1024;
// How long a connection that ends after an answer waits for the client's end before it closes,
// so that unread request bytes do not make the system reset the connection under the answer.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
// How long a handler runs before a second reader starts watching for a visitor who goes away:
// at least the delay, rounded up to a whole step so that the delays of requests served close
// together end together.
constexpr auto kWatchDelay = std::chrono::milliseconds(50);
constexpr auto kWatchStep = std::chrono::milliseconds(20);

bool HostByteOK(unsigned char c) {
  if (std::isalnum(c)) return true;
  switch (c) {
    case '-': case '.': case '_': case '~': case '!': case '$': case '&': case '\'': case '(':
    case ')': case '*': case '+': case ',': case ';': case '=': case ':': case '@': case '[':
    case ']': case '%':
      return true;
    default:
      return false;
  }
}

bool ValidHost(std::string_view h) {
  for (unsigned char c : h) {
    if (!HostByteOK(c)) return false;
  }
  return true;
}

// True when the request line ends in a version of the form "HTTP/d.d" (one this server may not
// speak, but a version all the same).
bool WellFormedVersion(std::string_view buffered) {
  std::string_view line = buffered.substr(0, buffered.find("\r\n"));
  if (line.size() < 9) return false;
  std::string_view v = line.substr(line.size() - 8);
  return v.substr(0, 5) == "HTTP/" && std::isdigit(static_cast<unsigned char>(v[5])) && v[6] == '.' &&
         std::isdigit(static_cast<unsigned char>(v[7]));
}

}  // namespace

std::string HTTPDate() {
  thread_local std::time_t last = 0;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != last || text.empty()) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    text = fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[tm.tm_wday], tm.tm_mday,
                       kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    last = now;
  }
  return text;
}

// ---- RequestBody

RequestBody::RequestBody(std::shared_ptr<ServerConn> sc, Mode mode, int64_t length, bool expect_continue)
    : sc_(std::move(sc)), mode_(mode), remaining_(length), expect_continue_(expect_continue) {}

Result<size_t> RequestBody::Read(std::span<std::byte> buf) {
  {
    std::lock_guard lock(mu_);
    if (!valid_ || closed_.load()) return base::Fail(Error::New("http: invalid Read on closed Body", Kind::Closed));
    ++reading_;
  }
  auto n = ReadSome(buf);
  {
    std::lock_guard lock(mu_);
    --reading_;
  }
  cv_.notify_all();
  return n;
}

bool RequestBody::Finished() {
  std::lock_guard lock(mu_);
  return reading_ == 0 && done_ && !broken_;
}

bool RequestBody::Invalidate() {
  std::unique_lock lock(mu_);
  valid_ = false;
  if (reading_ == 0) return true;
  lock.unlock();
  sc_->conn().SetReadDeadline(kLongAgo);
  lock.lock();
  cv_.wait(lock, [&] { return reading_ == 0; });
  const bool intact = !broken_;
  lock.unlock();
  sc_->conn().SetReadDeadline({});
  return intact;
}

Result<size_t> RequestBody::ReadSome(std::span<std::byte> buf) {
  if (done_) return base::Fail(Error::EndOfData());
  if (broken_) return base::Fail(err_);
  if (buf.empty()) return 0;
  if (expect_continue_) {
    expect_continue_ = false;
    if (Error e = sc_->SendContinue()) {
      broken_ = true;
      err_ = e;
      return base::Fail(e);
    }
  }
  if (mode_ == Mode::Length) {
    size_t want = static_cast<size_t>(std::min<int64_t>(remaining_, static_cast<int64_t>(buf.size())));
    auto n = sc_->reader().ReadRaw(buf.first(want));
    if (!n) {
      broken_ = true;
      err_ = n.error().Is(Kind::EndOfData) ? Error::UnexpectedEnd() : n.error();
      return base::Fail(err_);
    }
    remaining_ -= static_cast<int64_t>(*n);
    if (remaining_ == 0) {
      done_ = true;
      sc_->StartWatch();
    }
    return *n;
  }
  auto n = sc_->reader().ReadChunked(*parser, buf);
  if (!n) {
    if (n.error().Is(Kind::EndOfData) && !n.error().Is(Kind::UnexpectedEnd)) {
      done_ = true;
      sc_->StartWatch();
    } else {
      broken_ = true;
      err_ = n.error();
    }
    return base::Fail(n.error());
  }
  return *n;
}

Error RequestBody::Close() {
  closed_.store(true);
  return {};
}

bool RequestBody::Drain(size_t limit) {
  thread_local const auto piece = std::make_unique_for_overwrite<std::byte[]>(kCopyBufferSize);
  std::span<std::byte> scratch(piece.get(), kCopyBufferSize);
  size_t total = 0;
  while (!done_ && !broken_ && total <= limit) {
    auto n = ReadSome(scratch);
    if (!n) break;
    total += *n;
  }
  return done_;
}

// ---- ServerConn

ServerConn::ServerConn(Server& srv, std::shared_ptr<Conn> conn, const base::Stop& server_stop)
    : srv_(&srv), conn_(std::move(conn)), reader_(*conn_), stop_(server_stop.Child()) {}

ServerConn::~ServerConn() {
  {
    std::lock_guard lock(watch_mu_);
    cmd_ = Cmd::Exit;
  }
  watch_cv_.notify_all();
  if (watcher_.joinable()) watcher_.join();
}

void ServerConn::Log(std::string_view line) {
  if (srv_->error_log) srv_->error_log(line);
}

Error ServerConn::WriteLocked(std::string_view data) {
  return WriteLocked(std::as_bytes(std::span(data.data(), data.size())));
}

Error ServerConn::WriteLocked(std::span<const std::byte> data) {
  std::lock_guard lock(write_mu_);
  answer_begun_ = true;
  auto r = conn_->Write(data);
  return r ? Error() : r.error();
}

Error ServerConn::SendContinue() {
  std::lock_guard lock(write_mu_);
  if (answer_begun_ || continue_sent_) return {};
  continue_sent_ = true;
  auto r = conn_->Write(std::string_view("HTTP/1.1 100 Continue\r\n\r\n"));
  return r ? Error() : r.error();
}

void ServerConn::MarkAnswerBegun() {
  std::lock_guard lock(write_mu_);
  answer_begun_ = true;
}

bool ServerConn::ContinueSent() {
  std::lock_guard lock(write_mu_);
  return continue_sent_;
}

// Most handlers are done before a visitor could be missed; only one still running after a
// moment gets the second reader, which spares the usual request two thread hand-offs. A
// connection has at most one delay pending: requests that follow one another quickly share it,
// and it is set again for the rest of the time when it comes due early for a later request.
void ServerConn::StartWatch() {
  std::lock_guard lock(watch_mu_);
  if (cmd_ == Cmd::Exit || watch_busy_ || !watch_allowed_ || watch_due_) return;
  if (dead_) {
    watch_stop_.Cancel();
    return;
  }
  watch_due_ = true;
  due_at_ = base::Now() + kWatchDelay;
  if (!timer_armed_) ArmWatchTimer();
}

void ServerConn::ArmWatchTimer() {
  timer_armed_ = true;
  base::CallAt(base::RoundUp(due_at_, kWatchStep), [weak = weak_from_this()] {
    if (auto sc = weak.lock()) sc->WatchTimer();
  });
}

void ServerConn::WatchTimer() {
  {
    std::lock_guard lock(watch_mu_);
    timer_armed_ = false;
    if (!watch_due_ || cmd_ == Cmd::Exit || watch_busy_ || !watch_allowed_) return;
    if (base::Now() < due_at_) {
      ArmWatchTimer();  // set for an earlier request that has ended since
      return;
    }
    watch_due_ = false;
    cmd_ = Cmd::Watch;
    if (!watcher_.joinable()) watcher_ = std::jthread([this] { WatchLoop(); });
  }
  watch_cv_.notify_all();
}

void ServerConn::StopWatch() {
  std::unique_lock lock(watch_mu_);
  watch_allowed_ = false;
  watch_due_ = false;
  if (cmd_ == Cmd::Watch) cmd_ = Cmd::Idle;  // not begun yet
  if (!watch_busy_) return;
  watch_aborting_ = true;
  lock.unlock();
  conn_->SetReadDeadline(kLongAgo);
  lock.lock();
  watch_cv_.wait(lock, [&] { return !watch_busy_; });
  watch_aborting_ = false;
  lock.unlock();
  conn_->SetReadDeadline({});
}

bool ServerConn::Dead() {
  std::lock_guard lock(watch_mu_);
  return dead_;
}

void ServerConn::WatchLoop() {
  std::unique_lock lock(watch_mu_);
  for (;;) {
    watch_cv_.wait(lock, [&] { return cmd_ != Cmd::Idle; });
    if (cmd_ == Cmd::Exit) return;
    cmd_ = Cmd::Idle;
    watch_busy_ = true;
    base::Stop stop = watch_stop_;
    lock.unlock();
    auto n = reader_.Fill(wire::Reader::kHeadReadSize);
    lock.lock();
    watch_busy_ = false;
    if (!n && !(watch_aborting_ && n.error().Is(Kind::Timeout))) {
      // The visitor has gone (or the connection broke): the request is over for it.
      dead_ = true;
      lock.unlock();
      stop.Cancel();
      lock.lock();
    }
    watch_cv_.notify_all();
  }
}

void ServerConn::ReplyAndClose(int status, std::string_view text) {
  std::string msg = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{}",
      status, StatusText(status), text);
  if (!WriteLocked(msg)) CloseGracefully();
  conn_->Close();
}

void ServerConn::CloseGracefully() {
  if (conn_->CloseWrite()) {
    conn_->Close();
    return;
  }
  // Read and drop what the client still sends until it closes or the linger time is over.
  conn_->SetReadDeadline(base::Now() + kLingerTime);
  std::byte scratch[4096];
  while (reader_.ReadRaw(scratch)) {
  }
  conn_->Close();
}

void ServerConn::Run() {
  if (srv_->conn_context) conn_value_ = srv_->conn_context(*conn_);
  bool first = true;
  while (ServeOne(first)) first = false;
  StopWatch();
  if (!hijacked_) conn_->Close();  // a taken-over connection is its new owner's to close
}

// Reads one request, runs the handler and ends the answer. False when the connection is over.
bool ServerConn::ServeOne(bool first) {
  Server& srv = *srv_;
  const bool timed = srv.header_timeout.count() > 0;
  if (timed) {
    if (!first && reader_.Buffered() == 0) {
      // An idle connection waits without limit; the head's time starts with its first byte.
      if (!reader_.Fill(wire::Reader::kHeadReadSize)) return false;
    }
    conn_->SetReadDeadline(base::Now() + srv.header_timeout);
  }
  wire::RequestParser parser;
  parser.header_limit(static_cast<std::uint32_t>(std::min<size_t>(srv.max_header_bytes, UINT32_MAX)));
  parser.body_limit(boost::none);
  if (Error e = reader_.ReadHead(parser)) {
    if (const auto* pf = e.Detail<wire::ParseFailure>()) {
      if (pf->code == wire::bhttp::error::header_limit) {
        ReplyAndClose(431, "431 Request Header Fields Too Large");
      } else if (pf->code == wire::bhttp::error::bad_version && WellFormedVersion(reader_.PeekBuffered())) {
        ReplyAndClose(505, "505 HTTP Version Not Supported: unsupported protocol version");
      } else {
        ReplyAndClose(400, "400 Bad Request");
      }
    }
    return false;
  }
  if (timed) conn_->SetReadDeadline({});

  auto& msg = parser.get();
  Request req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  int version = static_cast<int>(msg.version());
  req.proto_major = version / 10;
  req.proto_minor = version % 10;
  if (req.proto_major != 1) {
    ReplyAndClose(505, "505 HTTP Version Not Supported: unsupported protocol version");
    return false;
  }
  req.proto = fmt::format("HTTP/1.{}", req.proto_minor);
  int hosts = 0;
  for (const auto& f : msg) {
    std::string_view name = f.name_string();
    if (base::EqualFold(name, "Host")) {
      if (++hosts == 1) req.host = std::string(f.value());
      continue;
    }
    req.header.Add(name, f.value());
  }
  if (hosts > 1) {
    ReplyAndClose(400, "400 Bad Request: too many Host headers");
    return false;
  }
  if (hosts == 0 && req.proto_minor >= 1) {
    ReplyAndClose(400, "400 Bad Request: missing required Host header");
    return false;
  }
  if (!ValidHost(req.host)) {
    ReplyAndClose(400, "400 Bad Request: malformed Host header");
    return false;
  }
  auto url = ParseRequestTarget(req.method, req.target);
  if (!url) {
    ReplyAndClose(400, "400 Bad Request");
    return false;
  }
  req.url = std::move(*url);
  if (req.url.has_authority() && !req.url.encoded_host_and_port().empty()) {
    req.host = std::string(req.url.encoded_host_and_port());
  }
  if (req.header.Has("Transfer-Encoding")) {
    if (!parser.chunked()) {
      ReplyAndClose(501, "Unsupported transfer encoding");
      return false;
    }
    req.header.Del("Transfer-Encoding");  // the framing is the server's business
  }
  bool expect_continue = false;
  if (req.header.Has("Expect")) {
    if (!base::EqualFold(base::TrimSpace(req.header.Get("Expect")), "100-continue")) {
      ReplyAndClose(417, "417 Expectation Failed");
      return false;
    }
    expect_continue = req.proto_minor >= 1;
    req.header.Del("Expect");
  }

  std::shared_ptr<RequestBody> body;
  if (parser.chunked()) {
    req.content_length = -1;
    body = std::make_shared<RequestBody>(shared_from_this(), RequestBody::Mode::Chunked, -1, expect_continue);
    body->parser = &parser;
  } else if (auto cl = parser.content_length(); cl && *cl > 0) {
    req.content_length = static_cast<int64_t>(*cl);
    body = std::make_shared<RequestBody>(shared_from_this(), RequestBody::Mode::Length, req.content_length,
                                         expect_continue);
  } else {
    expect_continue = false;
  }
  if (body) req.body = body;
  req.close = !parser.keep_alive();
  req.remote_addr = conn_->RemoteAddr().text;
  req.stop = stop_.Child();
  req.conn_value = conn_value_;

  {
    std::lock_guard lock(watch_mu_);
    watch_stop_ = req.stop;
    watch_allowed_ = true;
  }
  {
    std::lock_guard lock(write_mu_);
    answer_begun_ = false;
    continue_sent_ = false;
  }
  if (!body) StartWatch();

  ServerWriter w(*this, req, expect_continue, body.get());
  try {
    if (srv.handler) {
      srv.handler(w, req);
    } else {
      NotFound(w, req);
    }
  } catch (const std::exception& ex) {
    Log(fmt::format("http: panic serving {}: {}", req.remote_addr, ex.what()));
    w.Abort();
  } catch (...) {
    Log(fmt::format("http: panic serving {}: unknown exception", req.remote_addr));
    w.Abort();
  }
  // The watch ends first: a body read still finishing elsewhere must not start it again, and
  // breaking that read off must not look like a visitor who went away. A body read still
  // running elsewhere is broken off; when that cuts the body short, the connection cannot go on.
  StopWatch();
  bool body_intact = !body || body->Invalidate();
  req.stop.Cancel();
  if (w.Hijacked()) return false;
  if (w.Aborted()) {
    conn_->Close();
    return false;
  }
  if (!body_intact) w.SetCloseAfter();
  if (body && !body->Done()) {
    // The handler left (part of) its body unread. A client still waiting for "100 Continue"
    // may or may not send it, so such a connection cannot carry another request.
    if (expect_continue && !ContinueSent()) w.SetCloseAfter();
  }
  w.Finish();
  if (w.Failed()) return false;
  if (body && !body->Done() && !w.CloseAfter() && !body->Drain(kMaxDrainBytes)) w.SetCloseAfter();
  if (body && body->Broken()) return false;
  if (w.CloseAfter() || req.close || Dead() || stop_.Stopped()) {
    CloseGracefully();
    return false;
  }
  return true;
}

}  // namespace ironwharf::net::server_detail
