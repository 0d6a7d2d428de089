/*
 * Turns the multiplexer's incoming streams into connections for an HTTP server. A background
 * thread accepts each stream and starts one admission thread for it, which reads a StreamHeader
 * within the admission limit and then waits to put the connection, tagged with the header's
 * tunnel, into a single slot that Accept empties. One mutex and one condition variable guard all
 * shared state: the done flag, the slot, the streams still being admitted, and the admission
 * threads with those that have ended. Close sets done, closes whatever is still pending, closes
 * the accept view so run ends, then joins run and every admission thread.
 */
#include "internal/agent/listener.h"

#include <condition_variable>
#include <list>
#include <mutex>
#include <set>
#include <thread>

#include "internal/proto/frame.h"
#include "internal/transport/ws_conn.h"

namespace ironwharf::agent {

namespace {

class streamListener final : public net::Listener {
 public:
  streamListener(transport::mux::Session& mux, base::Duration admission)
      : admission_(admission), accept_view_(mux.Listener()) {
    // Started in the body, after every member is built, because run touches them at once.
    run_ = std::jthread([this] { run(); });
  }
  ~streamListener() override { Close(); }

  base::Result<std::unique_ptr<net::Conn>> Accept() override {
    std::unique_lock lock(mu_);
    // When the listener is done, that wins even if a connection is waiting; Close then closes that
    // connection.
    cv_.wait(lock, [&] { return done_ || offered_ != nullptr; });
    if (done_) return base::Fail(net::ClosedError());
    auto c = std::move(offered_);
    // Wakes an admission thread that is waiting for the slot to empty.
    cv_.notify_all();
    return c;
  }

  base::Error Close() override {
    std::list<std::jthread> admitters;
    std::unique_ptr<net::Conn> left;
    {
      std::lock_guard lock(mu_);
      // The flag makes the closing of waiting streams happen once, even if Close is called again.
      if (!done_) {
        done_ = true;
        // Wake admissions still waiting for their header; they close their streams.
        for (net::Conn* s : admitting_) s->Close();
      }
      left = std::move(offered_);
    }
    cv_.notify_all();
    if (left) left->Close();
    accept_view_->Close();
    // Close may run on run's own thread, and joining itself would fail, so the join is skipped
    // there.
    if (run_.joinable() && run_.get_id() != std::this_thread::get_id()) run_.join();
    {
      std::lock_guard lock(mu_);
      // The threads are joined outside the lock, because each one takes mu_ on its way out.
      admitters.swap(admitters_);
    }
    admitters.clear();  // joins
    return {};
  }

  net::Addr Address() const override { return transport::WebSocketAddr(); }

 private:
  void run() {
    for (;;) {
      // Any accept failure, including the one Close causes through accept_view_, ends run and
      // marks the listener done.
      auto s = accept_view_->Accept();
      if (!s) {
        std::lock_guard lock(mu_);
        done_ = true;
        cv_.notify_all();
        return;
      }
      std::lock_guard lock(mu_);
      // Close came first, so this stream has no taker.
      if (done_) {
        (*s)->Close();
        return;
      }
      reapLocked();
      auto it = admitters_.emplace(admitters_.end());
      *it = std::jthread([this, stream = std::shared_ptr<net::Conn>(std::move(*s))]() mutable {
        admit(std::move(stream));
      });
    }
  }

  // Joins the admission threads that have ended, so the list does not grow with the traffic.
  void reapLocked() {
    // Only threads listed by their own Leave are joined, so each join returns almost at once.
    if (finished_.empty()) return;
    for (auto it = admitters_.begin(); it != admitters_.end();) {
      if (finished_.count(it->get_id())) {
        finished_.erase(it->get_id());
        it->join();
        it = admitters_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void admit(std::shared_ptr<net::Conn> stream) {
    // Runs on every return path and records this thread as finished for reapLocked.
    struct Leave {
      streamListener* l;
      ~Leave() {
        std::lock_guard lock(l->mu_);
        l->finished_.insert(std::this_thread::get_id());
      }
    } leave{this};
    {
      std::lock_guard lock(mu_);
      if (done_) {
        stream->Close();
        return;
      }
      // Registered so that Close can close the stream and end a ReadFrame that is still blocked.
      admitting_.insert(stream.get());
    }
    stream->SetReadDeadline(base::Now() + admission_);
    proto::StreamHeader header;
    base::Error err = proto::ReadFrame(*stream, header);
    {
      std::lock_guard lock(mu_);
      admitting_.erase(stream.get());
    }
    // Covers a bad frame, the deadline passing, and a stream closed by Close.
    if (err) {
      stream->Close();
      return;
    }
    // Cleared so that the admission limit does not cut the HTTP server's later reads.
    stream->SetReadDeadline({});
    // Hand over: one admitted connection waits in the slot at a time.
    auto conn = std::make_unique<tunnelConn>(std::make_unique<SharedConn>(std::move(stream)), header.tunnel);
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return done_ || offered_ == nullptr; });
    if (done_) {
      lock.unlock();
      conn->Close();
      return;
    }
    offered_ = std::move(conn);
    cv_.notify_all();
  }

  // The stream as a Conn owned by the admitted connection.
  class SharedConn final : public net::Conn {
   public:
    explicit SharedConn(std::shared_ptr<net::Conn> c) : c_(std::move(c)) {}
    base::Result<size_t> Read(std::span<std::byte> b) override { return c_->Read(b); }
    base::Result<size_t> Write(std::span<const std::byte> b) override { return c_->Write(b); }
    using net::Conn::Write;
    base::Error Close() override { return c_->Close(); }
    base::Error CloseWrite() override { return c_->CloseWrite(); }
    void SetReadDeadline(base::TimePoint t) override { c_->SetReadDeadline(t); }
    void SetWriteDeadline(base::TimePoint t) override { c_->SetWriteDeadline(t); }
    net::Addr LocalAddr() const override { return c_->LocalAddr(); }
    net::Addr RemoteAddr() const override { return c_->RemoteAddr(); }

   private:
    std::shared_ptr<net::Conn> c_;
  };

  const base::Duration admission_;
  std::unique_ptr<net::Listener> accept_view_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::unique_ptr<net::Conn> offered_;
  std::set<net::Conn*> admitting_;
  std::list<std::jthread> admitters_;
  std::set<std::thread::id> finished_;
  std::jthread run_;
};

}  // namespace

std::unique_ptr<net::Listener> newStreamListener(transport::mux::Session& mux, base::Duration admission_timeout) {
  return std::make_unique<streamListener>(mux, admission_timeout);
}

// Through the conn_context hook, this is what the handler later reads as the request's tunnel ID.
std::string connContext(net::Conn& c) {
  if (auto* t = dynamic_cast<tunnelConn*>(&c)) return t->tunnel();
  return "";
}

}  // namespace ironwharf::agent
