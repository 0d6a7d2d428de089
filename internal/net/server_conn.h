// Inside the HTTP server: one connection's state (its reader, its watcher for a visitor who goes
// away, its write lock), the request body reader and the server's response writer.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "internal/base/stop.h"
#include "internal/net/http.h"
#include "internal/net/prefixed_conn.h"
#include "internal/net/server.h"
#include "internal/net/wire.h"

namespace ironwharf::net::server_detail {

class ServerConn;

// The body of one request, read through the connection's reader.
class RequestBody final : public Body {
 public:
  enum class Mode { Length, Chunked };
  RequestBody(std::shared_ptr<ServerConn> sc, Mode mode, int64_t length, bool expect_continue);
  Result<size_t> Read(std::span<std::byte> buf) override;
  Error Close() override;

  bool Done() const { return done_; }
  bool Broken() const { return broken_; }
  // Read to its end, intact, with no read running on any thread: nothing about this body is
  // left for the connection to decide.
  bool Finished();
  // After the handler: reads fail from now on, and a read still running on another thread (a
  // client transport sending the body on) is woken and waited for, so that the connection has
  // one reader again. True when the body's framing is still intact: no read had to be broken
  // off (one that ends with its data, as a read of bytes already buffered does, is fine).
  bool Invalidate();
  // Reads and drops what is left, up to limit bytes; true when the body ended within it.
  bool Drain(size_t limit);
  wire::RequestParser* parser = nullptr;  // for chunked bodies; owned by the connection loop

 private:
  Result<size_t> ReadSome(std::span<std::byte> buf);
  std::shared_ptr<ServerConn> sc_;
  Mode mode_;
  int64_t remaining_;
  bool expect_continue_;
  bool done_ = false;
  bool broken_ = false;
  Error err_;  // why the body broke
  std::mutex mu_;
  std::condition_variable cv_;
  bool valid_ = true;
  int reading_ = 0;
  std::atomic<bool> closed_{false};
};

class ServerConn : public std::enable_shared_from_this<ServerConn> {
 public:
  ServerConn(Server& srv, std::shared_ptr<Conn> conn, const base::Stop& server_stop);
  ~ServerConn();

  void Run();  // serves requests until the connection ends

  Conn& conn() { return *conn_; }
  const std::shared_ptr<Conn>& shared_conn() { return conn_; }
  wire::Reader& reader() { return reader_; }
  Server& server() { return *srv_; }
  void Log(std::string_view line);

  // Writes to the connection, serialised with the "100 Continue" that a body reader on another
  // thread may send.
  Error WriteLocked(std::string_view data);
  Error WriteLocked(std::span<const std::byte> data);
  // Sends "100 Continue" unless the answer has begun.
  Error SendContinue();
  void MarkAnswerBegun();
  bool ContinueSent();

  // The watcher: while a handler runs and the request body has been read, a second thread
  // reads ahead so that a visitor who goes away fires the request's stop signal. StartWatch
  // only sets it going after a short delay, should the handler still be running then.
  void StartWatch();
  void StopWatch();
  bool Dead();
  void MarkHijacked() { hijacked_ = true; }

 private:
  void WatchLoop();
  void WatchTimer();  // the connection's delay ran out: start reading if a watch is due by now
  void ArmWatchTimer();  // with watch_mu_ held
  bool ServeOne(bool first);
  void ReplyAndClose(int status, std::string_view text);
  void CloseGracefully();

  Server* srv_;
  std::shared_ptr<Conn> conn_;
  wire::Reader reader_;
  base::Stop stop_;
  std::any conn_value_;

  std::mutex write_mu_;
  bool answer_begun_ = false;
  bool continue_sent_ = false;

  std::mutex watch_mu_;
  std::condition_variable watch_cv_;
  std::jthread watcher_;
  enum class Cmd { Idle, Watch, Exit } cmd_ = Cmd::Idle;
  bool watch_busy_ = false;
  bool watch_aborting_ = false;
  bool dead_ = false;
  bool watch_allowed_ = false;  // between the start of a handler and StopWatch
  bool watch_due_ = false;      // StartWatch has set the delay going
  base::TimePoint due_at_;      // when the watch of the running request is due
  bool timer_armed_ = false;    // the connection's one delay is pending with the timer
  bool hijacked_ = false;
  base::Stop watch_stop_;  // the stop signal of the request being watched
};

// The server's own response writer for one request.
class ServerWriter final : public ResponseWriter, public Flusher, public Hijacker, public Aborter, public Ender {
 public:
  // body: the request's own body, if it has one; it outlives the writer.
  ServerWriter(ServerConn& sc, const Request& req, bool expect_continue, RequestBody* body);
  base::HeaderMap& Header() override { return header_; }
  void WriteHeader(int status) override;
  Result<size_t> Write(std::span<const std::byte> data) override;
  using ResponseWriter::Write;
  Error Flush() override;
  Result<std::unique_ptr<Conn>> Hijack() override;
  void Abort() override;
  bool End() override;

  // After the handler returns: sends what is left and ends the answer, unless End did.
  void Finish();
  bool Hijacked() const { return hijacked_; }
  bool Aborted() const { return aborted_; }
  bool Failed() const { return static_cast<bool>(failed_); }
  // The connection cannot carry another request after this answer.
  bool CloseAfter() const { return close_after_; }
  void SetCloseAfter() { close_after_ = true; }

 private:
  void Commit(bool final);
  void AppendBody(std::span<const std::byte> data);
  Error Send();
  bool BodyAllowed() const;

  ServerConn& sc_;
  const std::string method_;
  const int proto_minor_;
  const bool request_close_;
  const bool expect_continue_;
  RequestBody* const body_;
  base::HeaderMap header_;
  base::HeaderMap sent_header_;  // the fields as they were at WriteHeader
  int status_ = 0;
  bool wrote_header_ = false;
  bool committed_ = false;
  bool chunked_ = false;
  bool bodyless_ = false;
  bool flushed_ = false;
  bool hijacked_ = false;
  bool aborted_ = false;
  bool ended_ = false;
  bool close_after_ = false;
  int64_t declared_ = -1;
  int64_t written_ = 0;
  std::string pre_;  // the first bytes, held back so that a short answer gets a Content-Length
  std::string out_;  // bytes ready for the wire
  Error failed_;
};

// The Date field's value for now, in the fixed form "Mon, 02 Jan 2006 15:04:05 GMT".
std::string HTTPDate();

}  // namespace ironwharf::net::server_detail
