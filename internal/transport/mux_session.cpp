/*
 * Runs many ordered, flow-controlled byte streams over one connection. A SessionCore owns three
 * threads: a receive thread that reads frames and hands them to session and stream handlers, a
 * send thread that drains a shared frame queue in batches, and a timer thread for keep-alive pings
 * and stream open and close deadlines. Each StreamCore keeps its state machine, windows and
 * chunked receive buffer under its own mutex, and application Read and Write calls block on its
 * wakes. A writer either writes directly when the connection is idle or queues behind it and
 * waits. Shutdown runs once, closes every stream, wakes every waiter and closes the connection;
 * Session and Stream only forward to the cores.
 */
#include "internal/transport/mux_session.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <queue>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "internal/base/wake.h"
#include "internal/transport/mux_frame.h"

namespace ironwharf::transport::mux {

using base::Error;
using base::Fail;
using base::Kind;
using base::Result;
using base::TimePoint;

// The kinds let callers test errors with Is; Close, for one, does not report an error of
// Kind::Closed.
Error ErrSessionShutdown() { return Error::New("session shutdown", Kind::Closed); }
Error ErrDeadline() { return Error::New("i/o deadline reached", Kind::Timeout); }
Error ErrWriteTimeout() { return Error::New("connection write timeout", Kind::Timeout); }
Error ErrStreamClosed() { return Error::New("stream closed", Kind::Closed); }
Error ErrConnectionReset() { return Error::New("connection reset"); }
Error ErrKeepAliveTimeout() { return Error::New("keepalive timeout", Kind::Timeout); }

namespace detail {

namespace {

// The number of queued frames at which SendAndWait and SendNoWait block until the send thread
// takes entries off the queue.
constexpr size_t kSendQueueSize = 64;
// Control frames that the receive and keep-alive threads queue never wait for room; past this
// many waiting frames further answers to pings are dropped.
constexpr size_t kControlOverflow = 1024;
constexpr size_t kReadBufferSize = 4096;
// Frames queued together are handed to the byte stream in one call, up to this many bytes
// (and always at least one frame).
constexpr size_t kBatchBytes = 256 * 1024;
// The largest piece one receive chunk holds: a 200000-byte frame is stored as three chunks of
// 65536 bytes and one of 3392.
constexpr size_t kChunkSize = 64 * 1024;
// Open refuses IDs from here up, so next_id_ += 2 stays below 2^32: the highest ID handed out is
// 0xFFFFFFFD.
constexpr uint32_t kLastStreamID = 0xFFFFFFFEu;  // 2^32 - 2

// Init and SynSent belong to the opening side, SynReceived to the accepting side, and both then
// reach Established. LocalClose and RemoteClose record which half sent FIN, Closed means both did,
// and Reset means an RST was received.
enum class State { Init, SynSent, SynReceived, Established, LocalClose, RemoteClose, Closed, Reset };

int StateNumber(State s) { return static_cast<int>(s); }

// Reads through a small buffer; large reads go straight into the destination.
class BufReader {
 public:
  explicit BufReader(net::Conn& c) : c_(c) {}

  // Fills exactly n bytes, taking what is buffered first. A remainder of at least the buffer's
  // size is read straight into dst, and a smaller one refills the buffer. End of data with nothing
  // copied passes through as EndOfData, but after a partial fill it becomes UnexpectedEnd, so a
  // clean close between frames is told apart from a cut-off frame.
  Error ReadFull(std::byte* dst, size_t n) {
    size_t done = 0;
    while (done < n) {
      if (pos_ < end_) {
        size_t k = std::min(end_ - pos_, n - done);
        std::memcpy(dst + done, buf_ + pos_, k);
        pos_ += k;
        done += k;
        continue;
      }
      auto r = (n - done >= sizeof buf_) ? c_.Read(std::span(dst + done, n - done))
                                          : c_.Read(std::span(buf_, sizeof buf_));
      if (!r) {
        if (r.error().Is(Kind::EndOfData) && done > 0) return Error::UnexpectedEnd();
        return r.error();
      }
      // The same size test as the read chooses where the bytes landed: counted into dst directly,
      // or made the new buffered range.
      if (n - done >= sizeof buf_) {
        done += *r;
      } else {
        pos_ = 0;
        end_ = *r;
      }
    }
    return {};
  }

  // Skips n bytes through a stack buffer. Running out of data early is always reported as
  // UnexpectedEnd, because a header has already promised n bytes.
  Error Discard(size_t n) {
    std::byte scratch[kReadBufferSize];
    while (n > 0) {
      size_t k = std::min(n, sizeof scratch);
      if (Error e = ReadFull(scratch, k)) return e.Is(Kind::EndOfData) ? Error::UnexpectedEnd() : e;
      n -= k;
    }
    return {};
  }

 private:
  net::Conn& c_;
  std::byte buf_[kReadBufferSize];
  size_t pos_ = 0, end_ = 0;
};

}  // namespace

// A writer waiting for its frame to be written; lives on the writer's stack. Queued -> Writing
// happens under the send queue's lock, Writing -> Done under the waiter's own lock, so the
// writer is woken without contending for the queue.
struct Waiter {
  enum class Phase { Queued, Writing, Done };
  // Atomic because it is written under send_mu_ in one place and under mu in another, and is read
  // under each of them.
  std::atomic<Phase> phase{Phase::Queued};
  Error err;
  std::mutex mu;
  std::condition_variable cv;

  // err is stored before Done, so a writer that sees Done reads the result. The notify happens
  // under mu, so the writer, whose stack holds this Waiter, cannot return and destroy it before
  // notify_one has finished.
  void Finish(Error e) {
    std::lock_guard lock(mu);
    err = std::move(e);
    phase.store(Phase::Done);
    cv.notify_one();
  }
};

struct SendEntry {
  HeaderBytes header;
  // A view only: with a waiter the writer blocks until the bytes are written, and the queued
  // entries without one carry no body.
  std::span<const std::byte> body;
  Waiter* waiter = nullptr;  // null: nobody waits (the entry owns everything it needs)
};

// One piece of received data; off counts the bytes Read has already copied out, and the chunk is
// used up when off equals size.
struct Chunk {
  std::unique_ptr<std::byte[]> data;
  size_t size = 0;
  size_t off = 0;
};

// The shared state of one session, owned through shared_ptr by Session, by each listener and by
// every StreamCore. Its threads capture this as a raw pointer, and Session::Close shuts them down
// and joins them.
class SessionCore : public std::enable_shared_from_this<SessionCore> {
 public:
  // Clients take odd stream IDs from 1 and servers even ones from 2, so the IDs two correct ends
  // open never collide.
  SessionCore(std::unique_ptr<net::Conn> conn, MuxSettings settings, bool client)
      : cfg(std::move(settings)), client(client), conn(std::move(conn)), addr(this->conn->LocalAddr()),
        remote_addr(this->conn->RemoteAddr()), next_id_(client ? 1 : 2) {}

  // Called by Start below only after the core is owned by a shared_ptr, because the handlers these
  // threads run call shared_from_this.
  void Start() {
    recv_thread_ = std::jthread([this] { RecvLoop(); });
    send_thread_ = std::jthread([this] { SendLoop(); });
    timer_thread_ = std::jthread([this] { TimerLoop(); });
  }

  // ---- session operations ----
  Result<std::shared_ptr<StreamCore>> Open();
  Result<std::shared_ptr<StreamCore>> Accept(const std::atomic<bool>* cancelled);
  // Lets Accept re-check its cancel flag. Taking the lock makes sure a waiter that has just tested
  // its predicate is asleep before the notify.
  void WakeAccept() {
    std::lock_guard lock(accept_mu_);
    accept_cv_.notify_all();
  }
  Error GoAway();
  void Shutdown(Error why);
  // Skips the calling thread, so a Close run on one of the session's own threads does not join
  // itself. join_mu_ keeps concurrent Close calls from joining the same thread at once.
  void Join() {
    std::lock_guard lock(join_mu_);
    auto self = std::this_thread::get_id();
    for (std::jthread* t : {&recv_thread_, &send_thread_, &timer_thread_}) {
      if (t->joinable() && t->get_id() != self) t->join();
    }
  }
  Error Err() const {
    std::lock_guard lock(err_mu_);
    return err_;
  }
  size_t NumStreams() const {
    std::lock_guard lock(table_mu_);
    return streams_.size();
  }
  void SetNextID(uint32_t id) {
    std::lock_guard lock(table_mu_);
    next_id_ = id;
  }

  // ---- used by streams ----
  Error SendAndWait(const HeaderBytes& h, std::span<const std::byte> body, TimePoint deadline);
  // Sends a frame without waiting for the frames queued before it: with frames queued it joins
  // them and returns at once, with none it is written on the calling thread. For application
  // threads only; the receive thread must never wait on a write.
  Error SendNoWait(const HeaderBytes& h);
  // Queues a frame with no waiting and no timeout, and returns false once the send side is closed
  // or the overflow limit is reached. The receive and timer threads use it.
  bool SendControl(const HeaderBytes& h);
  void EstablishStream(uint32_t id);
  void CloseStream(uint32_t id);
  // Open checks that an opened stream got its ACK in time; Close resets a stream the peer left
  // half-closed too long.
  enum class TimerKind { Open, Close };
  void AddTimer(TimePoint at, const std::shared_ptr<StreamCore>& st, TimerKind kind);
  const base::Logger& Log() const { return cfg.logger; }

  const MuxSettings cfg;
  const bool client;
  const std::unique_ptr<net::Conn> conn;
  const net::Addr addr, remote_addr;
  // Set once, first thing in Shutdown. Every wait loop re-tests it after waking, so it is the
  // signal on which all blocking calls end.
  std::atomic<bool> shutdown{false};
  // Cancelled with the shutdown reason, or with ErrSessionShutdown when no reason was given.
  base::Stop done;

 private:
  void RecvLoop();
  Error HandleStreamMessage(const Header& h, BufReader& br);
  Error IncomingStream(uint32_t id);
  void HandlePing(const Header& h);
  Error HandleGoAway(const Header& h);
  void SendLoop();
  // Writes e on the calling thread; called with the send lock held and the queue empty.
  Error WriteDirect(std::unique_lock<std::mutex>& lock, const SendEntry& e);
  // Writes frames to the connection in order: each header and each body is a write of its own,
  // all handed over in one call.
  Error WriteFrames(std::span<const SendEntry> entries);
  void TimerLoop();
  void FireTimer(TimerKind kind, const std::shared_ptr<StreamCore>& st);
  // Sends a go-away with `code` and waits (within the write timeout) until it is written.
  void GoAwayAndWait(uint32_t code);

  mutable std::mutex err_mu_;
  // The reason given to Shutdown; it stays empty after a plain Close.
  Error err_;

  // The stream table; also the open slots and IDs.
  mutable std::mutex table_mu_;
  std::condition_variable open_cv_;
  std::unordered_map<uint32_t, std::shared_ptr<StreamCore>> streams_;
  // Its size is held to cfg.accept_backlog: Open waits on open_cv_ while it is full, and an ACK, a
  // stream close or shutdown frees a slot.
  std::unordered_set<uint32_t> inflight_;  // opened here, not yet acknowledged
  uint32_t next_id_;
  // Guarded by table_mu_. Once set, every incoming SYN is answered with an RST.
  bool local_goaway_ = false;
  // Set on a normal go-away from the peer. Open then refuses new streams, while existing streams
  // carry on.
  std::atomic<bool> remote_goaway_{false};

  std::mutex accept_mu_;
  std::condition_variable accept_cv_;
  std::deque<std::shared_ptr<StreamCore>> accept_q_;

  std::mutex send_mu_;
  std::condition_variable work_cv_, space_cv_;
  // Frames leave in queue order, because WriteDirect runs only when this queue is empty and no
  // write is in progress.
  std::deque<SendEntry> queue_;
  // Set when the send thread exits. After that SendControl returns false and the blocking senders
  // return ErrSessionShutdown.
  bool send_closed_ = false;
  // Someone (the send thread, or a writer whose frame found the queue empty) is writing to the
  // connection; frames queue behind it.
  bool conn_busy_ = false;

  // seq breaks ties, so timers due at the same time fire in the order they were added. The stream
  // is held weakly, so a pending timer does not keep a finished stream alive.
  struct Timer {
    TimePoint at;
    uint64_t seq;
    std::weak_ptr<StreamCore> stream;
    TimerKind kind;
    bool operator>(const Timer& o) const { return at != o.at ? at > o.at : seq > o.seq; }
  };
  std::mutex timer_mu_;
  std::condition_variable timer_cv_;
  // std::greater<> turns the heap around, so top() is the earliest timer.
  std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers_;
  uint64_t timer_seq_ = 0;
  // The keep-alive state, guarded by timer_mu_. At most one ping is outstanding, the peer echoes
  // ping_value_ in the length field, and the counter gives each ping a value different from the
  // one before.
  bool ping_outstanding_ = false;
  uint32_t ping_value_ = 0;
  uint32_t ping_counter_ = 0;
  TimePoint ping_deadline_{};
  TimePoint next_ping_{};

  std::mutex join_mu_;
  // Declared last, so on destruction these jthreads are joined before the members their loops use
  // are destroyed.
  std::jthread recv_thread_, send_thread_, timer_thread_;
};

// A stream's state, windows and receive buffer, guarded by mu_. The receive thread feeds it,
// application threads read and write it, and recv_wake_ and send_wake_ wake whichever side is
// blocked.
class StreamCore : public std::enable_shared_from_this<StreamCore> {
 public:
  StreamCore(std::shared_ptr<SessionCore> s, uint32_t id, State st)
      : session(std::move(s)), id(id), state_(st) {}

  // ---- the receive thread ----
  Error ProcessFlags(uint16_t flags);
  Error ReadData(const Header& h, BufReader& br);
  Error ReadPayload(const Header& h, BufReader& br);
  Error IncrSendWindow(const Header& h);
  // Used when the session ends and when an Open fails. Reset is kept so readers still report the
  // reset; any other state becomes Closed, and both wakes fire so blocked Read and Write calls
  // re-check.
  void ForceClose() {
    {
      std::lock_guard lock(mu_);
      if (state_ != State::Reset) state_ = State::Closed;
    }
    recv_wake_.NotifyAll();
    send_wake_.NotifyAll();
  }

  // ---- the application ----
  Result<size_t> Read(std::span<std::byte> buf);
  Result<size_t> Write(std::span<const std::byte> buf);
  Error CloseWrite();
  Error Close();
  // Sends the window update that reading made due (always when a SYN or ACK is pending).
  Error SendWindowUpdate(bool wait);
  // Waking the reader makes a blocked Read wait again with the new deadline, or fail at once if
  // that deadline has already passed.
  void SetReadDeadline(TimePoint t) {
    {
      std::lock_guard lock(mu_);
      read_deadline_ = t;
    }
    recv_wake_.NotifyAll();
  }
  void SetWriteDeadline(TimePoint t) {
    {
      std::lock_guard lock(mu_);
      write_deadline_ = t;
    }
    send_wake_.NotifyAll();
  }

  // ---- timers ----
  bool AwaitingAck() {
    std::lock_guard lock(mu_);
    return state_ == State::Init || state_ == State::SynSent;
  }
  // Drops a stream that the peer did not close in time; true when it did so.
  bool CloseTimedOut() {
    {
      std::lock_guard lock(mu_);
      if (state_ != State::LocalClose) return false;
      state_ = State::Closed;
      DropBuffer();
    }
    recv_wake_.NotifyAll();
    send_wake_.NotifyAll();
    return true;
  }

  const std::shared_ptr<SessionCore> session;
  const uint32_t id;

 private:
  // The flags that the next frame must carry, moving the state on. Runs under mu_.
  uint16_t SendFlagsLocked() {
    if (state_ == State::Init) {
      state_ = State::SynSent;
      return kFlagSYN;
    }
    if (state_ == State::SynReceived) {
      state_ = State::Established;
      return kFlagACK;
    }
    return 0;
  }
  // shrink_to_fit also gives back the vector's own storage, not only the chunks it held.
  void DropBuffer() {
    chunks_.clear();
    chunks_.shrink_to_fit();
    head_ = 0;
    buffered_ = 0;
  }

  std::mutex mu_;
  base::Wake recv_wake_, send_wake_;  // the stream's hot hand-offs: data in, window out
  State state_;
  // recv_window_ is what the peer may still send: ReadPayload spends it and SendWindowUpdate
  // grants more. send_window_ is what this side may still send: IncrSendWindow adds to it and
  // Write spends it.
  uint32_t recv_window_ = kInitialStreamWindow;
  uint32_t send_window_ = kInitialStreamWindow;
  std::vector<Chunk> chunks_;
  // chunks_[0, head_) are used up and hold no data; buffered_ is the number of unread bytes in the
  // rest.
  size_t head_ = 0;
  uint64_t buffered_ = 0;
  uint64_t receiving_ = 0;  // bytes of the frame being read that are not yet in chunks_
  TimePoint read_deadline_{}, write_deadline_{};
  bool writing_ = false;       // a Write is in progress (writes are serialised)
  bool handle_closed_ = false; // Close was called: reading is over, arriving data is dropped
};

// ======================= SessionCore =======================

Result<std::shared_ptr<StreamCore>> SessionCore::Open() {
  // Waits for an inflight slot, takes the next ID and registers the stream, arms the open timer,
  // then sends the SYN as a window update and waits until it is written.
  if (shutdown.load()) return Fail(ErrSessionShutdown());
  if (remote_goaway_.load()) return Fail(Error::New("remote end is not accepting connections"));
  std::shared_ptr<StreamCore> st;
  {
    std::unique_lock lock(table_mu_);
    // There is no timeout here: only an ACK, a stream closing or shutdown notifies open_cv_.
    open_cv_.wait(lock, [&] {
      return shutdown.load() || static_cast<int>(inflight_.size()) < cfg.accept_backlog;
    });
    if (shutdown.load()) return Fail(ErrSessionShutdown());
    uint32_t id = next_id_;
    if (id >= kLastStreamID) return Fail(Error::New("streams exhausted"));
    next_id_ += 2;
    // A fresh ID can still collide with a stream the peer opened with the wrong parity.
    if (streams_.contains(id)) return Fail(Error::New("duplicate stream initiated"));
    st = std::make_shared<StreamCore>(shared_from_this(), id, State::Init);
    streams_.emplace(id, st);
    inflight_.insert(id);
  }
  // If no ACK has arrived by this time, FireTimer ends the whole session, not just this stream.
  AddTimer(base::Now() + cfg.stream_open_timeout, st, TimerKind::Open);
  // wait=true returns once the SYN is written or has failed. On failure the stream is removed,
  // which frees its inflight slot.
  if (Error e = st->SendWindowUpdate(/*wait=*/true)) {
    st->ForceClose();
    CloseStream(st->id);
    return Fail(e);
  }
  return st;
}

// Takes the oldest queued incoming stream; the cancel flag lets a listener's Close end the wait.
// Cancel is checked before shutdown, and either one wins over a queued stream.
Result<std::shared_ptr<StreamCore>> SessionCore::Accept(const std::atomic<bool>* cancelled) {
  std::shared_ptr<StreamCore> st;
  {
    std::unique_lock lock(accept_mu_);
    accept_cv_.wait(lock, [&] {
      return shutdown.load() || !accept_q_.empty() || (cancelled && cancelled->load());
    });
    if (cancelled && cancelled->load()) return Fail(net::ClosedError());
    if (shutdown.load()) return Fail(ErrSessionShutdown());
    st = std::move(accept_q_.front());
    accept_q_.pop_front();
  }
  // Sends the pending ACK, with the window that is due, without waiting for the frames queued
  // before it.
  if (Error e = st->SendWindowUpdate(/*wait=*/false)) return Fail(e);
  return st;
}

// local_goaway_ is set before the frame goes out, so a SYN that arrives meanwhile is already
// refused. The call then waits up to the write timeout for the frame to be written.
Error SessionCore::GoAway() {
  {
    std::lock_guard lock(table_mu_);
    local_goaway_ = true;
  }
  return SendAndWait(Encode(FrameType::GoAway, 0, 0, kGoAwayNormal), {}, TimePoint{});
}

void SessionCore::Shutdown(Error why) {
  // exchange lets only the first caller tear down. Later callers, including threads that notice
  // the closed connection, return at once.
  if (shutdown.exchange(true)) return;
  {
    std::lock_guard lock(err_mu_);
    err_ = why;
  }
  if (why) cfg.logger.Debug(fmt::format("session ended: {}", why.Text()));
  // The tables are swapped out under their locks and the streams are closed afterwards, so
  // ForceClose never runs while table_mu_ or accept_mu_ is held.
  std::unordered_map<uint32_t, std::shared_ptr<StreamCore>> streams;
  {
    std::lock_guard lock(table_mu_);
    streams.swap(streams_);
    inflight_.clear();
  }
  open_cv_.notify_all();
  std::deque<std::shared_ptr<StreamCore>> pending;
  {
    std::lock_guard lock(accept_mu_);
    pending.swap(accept_q_);
  }
  accept_cv_.notify_all();
  {
    // Taking and releasing the lock before notifying makes sure a sender that tested shutdown
    // under it is already asleep and gets the notify. The same applies to timer_mu_ below.
    std::lock_guard lock(send_mu_);
  }
  work_cv_.notify_all();
  space_cv_.notify_all();
  {
    std::lock_guard lock(timer_mu_);
  }
  timer_cv_.notify_all();
  for (auto& [id, st] : streams) st->ForceClose();
  for (auto& st : pending) st->ForceClose();
  done.Cancel(why ? why : ErrSessionShutdown());
  conn->Close();
}

// The time limit is the earlier of now plus the connection write timeout and the caller's
// deadline; a zero deadline means there is none. A timeout reports ErrDeadline when the caller's
// deadline was the earlier one, and ErrWriteTimeout otherwise.
Error SessionCore::SendAndWait(const HeaderBytes& h, std::span<const std::byte> body, TimePoint deadline) {
  TimePoint limit = base::Now() + cfg.connection_write_timeout;
  bool by_deadline = false;
  if (deadline != TimePoint{} && deadline < limit) {
    limit = deadline;
    by_deadline = true;
  }
  auto timeout = [&] { return by_deadline ? ErrDeadline() : ErrWriteTimeout(); };
  Waiter w;
  {
    std::unique_lock lock(send_mu_);
    if (!space_cv_.wait_until(lock, limit, [&] {
          return send_closed_ || shutdown.load() || queue_.size() < kSendQueueSize;
        })) {
      return timeout();
    }
    if (send_closed_ || shutdown.load()) return ErrSessionShutdown();
    // Nothing is queued and nobody is writing, so the frame is written on this thread and no
    // waiter is needed.
    if (queue_.empty() && !conn_busy_) return WriteDirect(lock, SendEntry{h, body, nullptr});
    queue_.push_back(SendEntry{h, body, &w});
  }
  work_cv_.notify_one();
  auto done = [&] { return w.phase.load() == Waiter::Phase::Done; };
  {
    std::unique_lock wl(w.mu);
    // Finished in time: err is the result of the write, which every frame in the same batch
    // shares.
    if (w.cv.wait_until(wl, limit, done)) return w.err;
  }
  {
    std::lock_guard lock(send_mu_);
    // Timed out. If the send thread has not taken the entry, it is removed and the caller may drop
    // its body. Once the entry is Writing, its bytes may already be on the wire, so the caller
    // must wait for Finish.
    if (w.phase.load() == Waiter::Phase::Queued) {
      for (auto it = queue_.begin(); it != queue_.end(); ++it) {
        if (it->waiter == &w) {
          queue_.erase(it);
          break;
        }
      }
      // The freed queue slot may let another blocked writer in.
      space_cv_.notify_one();
      return timeout();
    }
  }
  // The send thread is writing our bytes right now; it always finishes (or fails) them.
  std::unique_lock wl(w.mu);
  w.cv.wait(wl, done);
  return w.err;
}

Error SessionCore::SendNoWait(const HeaderBytes& h) {
  TimePoint limit = base::Now() + cfg.connection_write_timeout;
  std::unique_lock lock(send_mu_);
  if (!space_cv_.wait_until(lock, limit, [&] {
        return send_closed_ || shutdown.load() || queue_.size() < kSendQueueSize;
      })) {
    return ErrWriteTimeout();
  }
  if (send_closed_ || shutdown.load()) return ErrSessionShutdown();
  if (queue_.empty() && !conn_busy_) return WriteDirect(lock, SendEntry{h, {}, nullptr});
  // The entry holds its own copy of the header bytes, so h may go out of scope once this returns.
  queue_.push_back(SendEntry{h, {}, nullptr});
  work_cv_.notify_one();
  return {};
}

Error SessionCore::WriteDirect(std::unique_lock<std::mutex>& lock, const SendEntry& e) {
  // Nothing is ahead of this frame: it is written here rather than handed to the send thread,
  // which would cost two thread hand-offs. Like the send thread, this always finishes (or fails).
  conn_busy_ = true;
  // conn_busy_, set while the lock was still held, makes the send thread and other writers queue
  // instead of writing over this frame.
  lock.unlock();
  Error err = WriteFrames(std::span(&e, 1));
  lock.lock();
  conn_busy_ = false;
  const bool more = !queue_.empty();
  lock.unlock();
  // The send thread does not start while conn_busy_ is set, so frames queued during this write
  // need this notify.
  if (more) work_cv_.notify_one();
  if (err) {
    if (!shutdown.load()) cfg.logger.Debug(fmt::format("failed to write frame: {}", err.Text()));
    // A failed write ends the whole session, and the same error is also returned to the caller.
    Shutdown(err);
  }
  return err;
}

bool SessionCore::SendControl(const HeaderBytes& h) {
  std::lock_guard lock(send_mu_);
  // The limit is 64 + 1024 entries, far beyond where ordinary writers block, so control frames are
  // refused only when the queue is badly backed up.
  if (send_closed_ || queue_.size() >= kSendQueueSize + kControlOverflow) return false;
  queue_.push_back(SendEntry{h, {}, nullptr});
  work_cv_.notify_one();
  return true;
}

void SessionCore::GoAwayAndWait(uint32_t code) {
  SendAndWait(Encode(FrameType::GoAway, 0, 0, code), {}, TimePoint{});
}

// Frees the inflight slot on the first ACK. A repeated ACK erases nothing and wakes no opener.
void SessionCore::EstablishStream(uint32_t id) {
  bool released = false;
  {
    std::lock_guard lock(table_mu_);
    released = inflight_.erase(id) > 0;
  }
  if (released) open_cv_.notify_one();
}

// Removing an ID that is already gone does nothing. Only a stream still waiting for its ACK frees
// an Open slot.
void SessionCore::CloseStream(uint32_t id) {
  bool released = false;
  {
    std::lock_guard lock(table_mu_);
    streams_.erase(id);
    released = inflight_.erase(id) > 0;
  }
  if (released) open_cv_.notify_one();
}

// The timer thread is woken only when the new timer becomes the earliest; otherwise its current
// wait already ends in time.
void SessionCore::AddTimer(TimePoint at, const std::shared_ptr<StreamCore>& st, TimerKind kind) {
  bool earliest;
  {
    std::lock_guard lock(timer_mu_);
    earliest = timers_.empty() || at < timers_.top().at;
    timers_.push(Timer{at, timer_seq_++, st, kind});
  }
  if (earliest) timer_cv_.notify_one();
}

// Reads frames one after another. Every exit goes through Shutdown: a read failure, a wrong
// version, an unknown type or an error from a handler ends the session.
void SessionCore::RecvLoop() {
  BufReader br(*conn);
  std::byte hb[kHeaderSize];
  for (;;) {
    // This includes end of data between frames. The log line is skipped when this side has already
    // shut down.
    if (Error e = br.ReadFull(hb, kHeaderSize)) {
      if (!shutdown.load()) cfg.logger.Debug(fmt::format("failed to read header: {}", e.Text()));
      Shutdown(e);
      return;
    }
    Header h = Decode(hb);
    if (h.version != kProtoVersion) {
      cfg.logger.Debug(fmt::format("invalid protocol version: {}", h.version));
      Shutdown(Error::New(fmt::format("invalid protocol version {}", h.version)));
      return;
    }
    Error err;
    switch (h.type) {
      // Both types address a stream and share one handler; only a data frame has a body after its
      // header.
      case static_cast<uint8_t>(FrameType::Data):
      case static_cast<uint8_t>(FrameType::WindowUpdate):
        err = HandleStreamMessage(h, br);
        break;
      // Ping and go-away frames have no body: the length field carries the ping value or the
      // go-away code.
      case static_cast<uint8_t>(FrameType::Ping):
        HandlePing(h);
        break;
      case static_cast<uint8_t>(FrameType::GoAway):
        err = HandleGoAway(h);
        break;
      default:
        cfg.logger.Debug(fmt::format("invalid message type: {}", h.type));
        err = Error::New(fmt::format("invalid message type {}", h.type));
    }
    if (err) {
      Shutdown(err);
      return;
    }
  }
}

Error SessionCore::HandleStreamMessage(const Header& h, BufReader& br) {
  // A SYN first creates the accepted stream, so the same frame's data or window then finds it in
  // the table.
  if (h.flags & kFlagSYN) {
    if (Error e = IncomingStream(h.stream_id)) return e;
  }
  std::shared_ptr<StreamCore> st;
  {
    std::lock_guard lock(table_mu_);
    auto it = streams_.find(h.stream_id);
    if (it != streams_.end()) st = it->second;
  }
  // A frame for an unknown ID is tolerated: its data is read and dropped so that the next header
  // is read at the right place.
  if (!st) {
    if (h.Type() == FrameType::Data && h.length > 0) {
      cfg.logger.Debug(fmt::format("discarding data for stream: {}", h.stream_id));
      if (Error e = br.Discard(h.length)) {
        cfg.logger.Debug(fmt::format("failed to discard data: {}", e.Text()));
        return e;
      }
    } else {
      cfg.logger.Debug(fmt::format("frame for missing stream: {}", Describe(h)));
    }
    return {};
  }
  Error err = h.Type() == FrameType::WindowUpdate ? st->IncrSendWindow(h) : st->ReadData(h, br);
  // Short reads and a session already shut down get no go-away. Every error is still returned and
  // ends the session in RecvLoop.
  if (err && !err.Is(Kind::UnexpectedEnd) && !err.Is(Kind::EndOfData) && !shutdown.load()) {
    // A protocol error of the peer's: tell it before ending.
    GoAwayAndWait(kGoAwayProtoErr);
  }
  return err;
}

Error SessionCore::IncomingStream(uint32_t id) {
  // A refusal is sent as an RST window update and returns no error, so the session goes on; only a
  // duplicate ID is fatal.
  bool refuse;
  {
    std::lock_guard lock(table_mu_);
    refuse = local_goaway_;
  }
  if (refuse) {
    SendControl(Encode(FrameType::WindowUpdate, kFlagRST, id, 0));
    return {};
  }
  bool full;
  {
    std::lock_guard lock(accept_mu_);
    // Only streams still waiting in the accept queue count toward the backlog; streams already
    // accepted do not.
    full = static_cast<int>(accept_q_.size()) >= cfg.accept_backlog;
  }
  if (full) {
    cfg.logger.Debug(fmt::format("backlog exceeded, forcing stream reset: {}", id));
    SendControl(Encode(FrameType::WindowUpdate, kFlagRST, id, 0));
    return {};
  }
  // Built outside table_mu_ and discarded if the ID is already taken.
  auto st = std::make_shared<StreamCore>(shared_from_this(), id, State::SynReceived);
  {
    std::lock_guard lock(table_mu_);
    if (streams_.contains(id)) {
      st.reset();
    } else {
      streams_.emplace(id, st);
    }
  }
  if (!st) {
    cfg.logger.Debug(fmt::format("duplicate stream declared: {}", id));
    GoAwayAndWait(kGoAwayProtoErr);
    return Error::New("duplicate stream initiated");
  }
  {
    std::lock_guard lock(accept_mu_);
    accept_q_.push_back(st);
  }
  accept_cv_.notify_one();
  return {};
}

void SessionCore::HandlePing(const Header& h) {
  // A SYN ping is echoed with ACK and the same value. An ACK ends the outstanding keep-alive only
  // if its value matches, and the next ping is then due one interval later. A ping with neither
  // flag is ignored.
  if (h.flags & kFlagSYN) {
    if (!SendControl(Encode(FrameType::Ping, kFlagACK, 0, h.length))) {
      cfg.logger.Debug("dropping ping answer: send queue full");
    }
    return;
  }
  if (h.flags & kFlagACK) {
    bool matched = false;
    {
      std::lock_guard lock(timer_mu_);
      if (ping_outstanding_ && ping_value_ == h.length) {
        ping_outstanding_ = false;
        next_ping_ = base::Now() + cfg.keepalive_interval;
        matched = true;
      }
    }
    if (matched) {
      // Wakes the timer thread so it stops waiting for the old ping deadline and waits for
      // next_ping_ instead.
      timer_cv_.notify_one();
    } else {
      cfg.logger.Debug(fmt::format("ping answer without a ping: {}", h.length));
    }
  }
}

Error SessionCore::HandleGoAway(const Header& h) {
  // Only a normal go-away keeps the session running, and it stops new Opens. Any other code is
  // returned as an error and ends the session.
  switch (h.length) {
    case kGoAwayNormal:
      remote_goaway_.store(true);
      return {};
    case kGoAwayProtoErr:
      cfg.logger.Debug("received protocol error go-away");
      return Error::New("remote end reported a protocol error (go-away 1)");
    case kGoAwayInternalErr:
      cfg.logger.Debug("received internal error go-away");
      return Error::New("remote end reported an internal error (go-away 2)");
    default:
      cfg.logger.Debug(fmt::format("received unexpected go-away: {}", h.length));
      return Error::New(fmt::format("unexpected go-away code {}", h.length));
  }
}

void SessionCore::SendLoop() {
  // Waits until there is work and nobody else is writing, takes a batch off the queue, writes it
  // without the lock, and gives every waiter in the batch the same result. On shutdown or a write
  // error it closes the send side and fails whatever is still queued with ErrSessionShutdown.
  std::vector<SendEntry> taken;
  std::unique_lock lock(send_mu_);
  for (;;) {
    // Checking conn_busy_ keeps this thread idle while WriteDirect writes; WriteDirect notifies
    // when it finishes.
    work_cv_.wait(lock, [&] { return shutdown.load() || (!queue_.empty() && !conn_busy_); });
    if (shutdown.load()) break;
    // What is queued goes out together, up to a batch's worth of bytes.
    taken.clear();
    size_t bytes = 0;
    while (!queue_.empty()) {
      const SendEntry& next = queue_.front();
      size_t size = kHeaderSize + next.body.size();
      // A batch always takes at least one frame. With 65536-byte bodies, three frames fit (3 ×
      // 65548 = 196644); a fourth would make 262192, more than 262144, so it waits for the next
      // round.
      if (!taken.empty() && bytes + size > kBatchBytes) break;
      bytes += size;
      taken.push_back(next);
      queue_.pop_front();
      // Set while send_mu_ is held, so a timed-out writer that checks under the same lock either
      // removes its entry or knows it must wait.
      if (taken.back().waiter) taken.back().waiter->phase.store(Waiter::Phase::Writing);
    }
    conn_busy_ = true;
    lock.unlock();
    // Taking entries freed queue room, so every writer blocked for space re-checks.
    space_cv_.notify_all();
    Error err = WriteFrames(taken);
    for (const SendEntry& e : taken) {
      // WriteFrames has returned, so after Finish the writer's body buffer is no longer read.
      if (e.waiter) e.waiter->Finish(err);
    }
    if (err) {
      if (!shutdown.load()) cfg.logger.Debug(fmt::format("failed to write frame: {}", err.Text()));
      Shutdown(err);
      lock.lock();
      conn_busy_ = false;
      break;
    }
    lock.lock();
    conn_busy_ = false;
  }
  // Reached on shutdown or after a write error, with send_mu_ held.
  send_closed_ = true;
  std::deque<SendEntry> left;
  left.swap(queue_);
  // Past Queued, a writer that gives up waits for Finish instead of leaving.
  for (SendEntry& e : left) {
    if (e.waiter) e.waiter->phase.store(Waiter::Phase::Writing);
  }
  lock.unlock();
  space_cv_.notify_all();
  // Waiters are finished after the lock is dropped, as in the main loop.
  for (SendEntry& e : left) {
    if (e.waiter) e.waiter->Finish(ErrSessionShutdown());
  }
}

Error SessionCore::WriteFrames(std::span<const SendEntry> entries) {
  // Empty bodies are left out, so n frames become between n and 2n pieces.
  std::vector<std::span<const std::byte>> pieces;
  pieces.reserve(entries.size() * 2);
  for (const SendEntry& e : entries) {
    pieces.emplace_back(e.header);
    if (!e.body.empty()) pieces.push_back(e.body);
  }
  return conn->WritePieces(pieces);
}

void SessionCore::TimerLoop() {
  // Holds timer_mu_ except while calling out. Each pass checks the keep-alive first, then fires at
  // most one due stream timer, then sleeps until the nearest of the ping deadline, the next ping
  // and the earliest timer. AddTimer, HandlePing and Shutdown cut the sleep short.
  std::unique_lock lock(timer_mu_);
  if (cfg.enable_keepalive) next_ping_ = base::Now() + cfg.keepalive_interval;
  while (!shutdown.load()) {
    TimePoint now = base::Now();
    if (cfg.enable_keepalive) {
      // The deadline is one connection write timeout after the ping was sent; no matching ACK by
      // then ends the session.
      if (ping_outstanding_ && now >= ping_deadline_) {
        lock.unlock();
        cfg.logger.Debug("keepalive failed: i/o deadline reached");
        Shutdown(ErrKeepAliveTimeout());
        return;
      }
      if (!ping_outstanding_ && now >= next_ping_) {
        ping_outstanding_ = true;
        ping_value_ = ping_counter_++;
        ping_deadline_ = now + cfg.connection_write_timeout;
        uint32_t value = ping_value_;
        // Dropped so that timer_mu_ is not held while SendControl takes send_mu_.
        lock.unlock();
        SendControl(Encode(FrameType::Ping, kFlagSYN, 0, value));
        lock.lock();
        continue;
      }
    }
    if (!timers_.empty() && timers_.top().at <= now) {
      Timer t = timers_.top();
      timers_.pop();
      lock.unlock();
      // A stream that no longer exists has nothing to time out, so its timer is dropped.
      if (auto st = t.stream.lock()) FireTimer(t.kind, st);
      lock.lock();
      continue;
    }
    TimePoint wake = TimePoint::max();
    if (cfg.enable_keepalive) wake = ping_outstanding_ ? ping_deadline_ : next_ping_;
    if (!timers_.empty()) wake = std::min(wake, timers_.top().at);
    // Nothing is scheduled, so the thread sleeps until notified.
    if (wake == TimePoint::max()) {
      timer_cv_.wait(lock);
    } else {
      timer_cv_.wait_until(lock, wake);
    }
  }
}

void SessionCore::FireTimer(TimerKind kind, const std::shared_ptr<StreamCore>& st) {
  // An open timer ends the session only if the stream is still inflight and still waiting for its
  // ACK. A close timer resets a stream the peer left half-closed, removes it and tells the peer
  // with an RST.
  if (kind == TimerKind::Open) {
    bool pending;
    {
      std::lock_guard lock(table_mu_);
      pending = inflight_.contains(st->id);
    }
    if (pending && st->AwaitingAck()) {
      cfg.logger.Debug(fmt::format("aborted stream open (stream {}): {}", st->id, ErrDeadline().Text()));
      Shutdown(Error::New("stream open timeout", Kind::Timeout));
    }
    return;
  }
  if (st->CloseTimedOut()) {
    cfg.logger.Debug(fmt::format("stream {} not closed by the peer in time, resetting it", st->id));
    CloseStream(st->id);
    SendControl(Encode(FrameType::WindowUpdate, kFlagRST, st->id, 0));
  }
}

// ======================= StreamCore =======================

Error StreamCore::ProcessFlags(uint16_t flags) {
  // Applies the flags in the order ACK, FIN, RST, so one frame may both acknowledge and close. FIN
  // moves an open stream to RemoteClose and a LocalClose one to Closed; a FIN in any other state
  // is an error. RST overrides the state and drops buffered data.
  bool close_stream = false;
  {
    std::lock_guard lock(mu_);
    if ((flags & kFlagACK) && state_ == State::SynSent) state_ = State::Established;
    if (flags & kFlagFIN) {
      switch (state_) {
        case State::SynSent:
        case State::SynReceived:
        case State::Established:
          state_ = State::RemoteClose;
          break;
        case State::LocalClose:
          state_ = State::Closed;
          close_stream = true;
          break;
        default:
          session->Log().Debug(fmt::format("unexpected FIN flag in state {}", StateNumber(state_)));
          return Error::New("unexpected FIN flag");
      }
    }
    if (flags & kFlagRST) {
      state_ = State::Reset;
      close_stream = true;
      DropBuffer();
    }
  }
  // Called after mu_ is released, so the session's table lock is not taken inside the stream's
  // lock.
  if (flags & kFlagACK) session->EstablishStream(id);
  // The stream leaves the session before waiting calls wake, so a caller that sees the end
  // also sees the stream gone.
  if (close_stream) session->CloseStream(id);
  if (flags & (kFlagFIN | kFlagRST)) {
    recv_wake_.NotifyAll();
    send_wake_.NotifyAll();
  }
  return {};
}

Error StreamCore::ReadData(const Header& h, BufReader& br) {
  // A FIN that comes with data takes effect once the data is buffered: a reader woken in
  // between would otherwise see the end of the stream before its last bytes.
  const bool fin_after = h.length > 0 && (h.flags & kFlagFIN) && !(h.flags & kFlagRST);
  // Example: a frame with 100 bytes and FIN applies its other flags now, buffers the 100 bytes,
  // then applies FIN alone. With RST also set, FIN is not held back.
  if (Error e = ProcessFlags(fin_after ? uint16_t(h.flags & ~kFlagFIN) : h.flags)) return e;
  if (h.length == 0) return {};
  if (Error e = ReadPayload(h, br)) return e;
  return fin_after ? ProcessFlags(kFlagFIN) : Error{};
}

// The frame's length is spent from the receive window up front, and a frame larger than what
// remains is an error.
Error StreamCore::ReadPayload(const Header& h, BufReader& br) {
  bool drop;
  {
    std::lock_guard lock(mu_);
    if (h.length > recv_window_) {
      session->Log().Debug(fmt::format("receive window exceeded (stream: {}, remain: {}, recv: {})", id,
                                       recv_window_, h.length));
      return Error::New("recv window exceeded");
    }
    // Data for a closed handle or a reset stream is read and dropped, yet it still spends window.
    drop = handle_closed_ || state_ == State::Reset;
    recv_window_ -= h.length;
    // Set to the full length before the read, lowered chunk by chunk below, and zero once the
    // frame is done or abandoned.
    if (!drop) receiving_ = h.length;
  }
  if (drop) return br.Discard(h.length);
  // Pieces of at most kChunkSize stay below the allocator's threshold for mapping memory
  // afresh, so a busy stream reuses heap memory instead of faulting in new pages.
  for (uint32_t left = h.length; left > 0;) {
    Chunk c;
    c.size = std::min<uint32_t>(left, kChunkSize);
    // No zero fill is needed, since ReadFull overwrites all c.size bytes or fails.
    c.data = std::make_unique_for_overwrite<std::byte[]>(c.size);
    if (Error e = br.ReadFull(c.data.get(), c.size)) {
      std::lock_guard lock(mu_);
      receiving_ = 0;
      session->Log().Debug(fmt::format("failed to read stream data: {}", e.Text()));
      return e.Is(Kind::EndOfData) ? Error::UnexpectedEnd() : e;
    }
    left -= static_cast<uint32_t>(c.size);
    {
      std::lock_guard lock(mu_);
      receiving_ = left;
      // A Close or an RST may have come while the lock was released; the rest of the body is
      // skipped so the next header is read at the right place.
      if (handle_closed_ || state_ == State::Reset) {
        receiving_ = 0;
        return br.Discard(left);
      }
      buffered_ += c.size;
      chunks_.push_back(std::move(c));
    }
    recv_wake_.NotifyAll();
  }
  return {};
}

Error StreamCore::IncrSendWindow(const Header& h) {
  // Flags first, so an ACK, FIN or RST carried on a window update takes effect; a zero length
  // carries nothing but flags.
  if (Error e = ProcessFlags(h.flags)) return e;
  if (h.length == 0) return {};
  {
    std::lock_guard lock(mu_);
    send_window_ += h.length;
  }
  send_wake_.NotifyAll();
  return {};
}

Result<size_t> StreamCore::Read(std::span<std::byte> buf) {
  // An empty buffer returns 0 at once, without waiting or sending anything.
  if (buf.empty()) return 0;
  size_t n = 0;
  {
    std::unique_lock lock(mu_);
    for (;;) {
      // A closed handle or a reset wins even over buffered data, while RemoteClose and Closed
      // report end of data only once the buffer is empty.
      if (handle_closed_) return Fail(net::ClosedError());
      if (state_ == State::Reset) return Fail(ErrConnectionReset());
      if (buffered_ > 0) break;
      if (state_ == State::RemoteClose || state_ == State::Closed) return Fail(Error::EndOfData());
      if (read_deadline_ != TimePoint{} && base::Now() >= read_deadline_) return Fail(ErrDeadline());
      recv_wake_.Wait(lock, read_deadline_);  // a zero deadline waits without one
    }
    while (n < buf.size() && head_ < chunks_.size()) {
      Chunk& c = chunks_[head_];
      size_t k = std::min(buf.size() - n, c.size - c.off);
      std::memcpy(buf.data() + n, c.data.get() + c.off, k);
      c.off += k;
      n += k;
      // A drained chunk's memory is freed at once; its slot in the vector stays until the
      // compaction below.
      if (c.off == c.size) {
        c.data.reset();
        ++head_;
      }
    }
    buffered_ -= n;
    // When everything is read, the vector is simply emptied. Otherwise used-up slots are erased
    // once 32 have piled up at the front.
    if (head_ == chunks_.size()) {
      chunks_.clear();
      head_ = 0;
    } else if (head_ >= 32) {
      chunks_.erase(chunks_.begin(), chunks_.begin() + static_cast<ptrdiff_t>(head_));
      head_ = 0;
    }
  }
  // Reading freed room, so a window update may now be due; it is sent without waiting, after mu_
  // is released.
  SendWindowUpdate(/*wait=*/false);
  return n;
}

Error StreamCore::SendWindowUpdate(bool wait) {
  uint32_t inc;
  uint16_t flags;
  {
    std::lock_guard lock(mu_);
    uint32_t max = session->cfg.max_stream_window;
    // Bytes of a frame still being received count as buffered: their window is spent.
    inc = WindowIncrement(max, buffered_ + receiving_, recv_window_);
    flags = SendFlagsLocked();
    if (!ShouldSendWindowUpdate(inc, max, flags)) return {};
    // Granted under mu_ before sending, so two concurrent readers cannot grant the same room
    // twice.
    recv_window_ += inc;
  }
  HeaderBytes h = Encode(FrameType::WindowUpdate, flags, id, inc);
  return wait ? session->SendAndWait(h, {}, TimePoint{}) : session->SendNoWait(h);
}

Result<size_t> StreamCore::Write(std::span<const std::byte> buf) {
  {
    // Writes to one stream are serialised through writing_, so the bytes of two Writes never
    // interleave. Each round sends as much as the send window allows as one data frame, and blocks
    // while the window is zero.
    std::unique_lock lock(mu_);
    while (writing_) send_wake_.Wait(lock);
    writing_ = true;
  }
  // Every exit goes through release, so the next Write waiting on send_wake_ can start.
  auto release = [&] {
    {
      std::lock_guard lock(mu_);
      writing_ = false;
    }
    send_wake_.NotifyAll();
  };
  size_t total = 0;
  while (total < buf.size()) {
    uint32_t n;
    uint16_t flags;
    TimePoint deadline;
    {
      std::unique_lock lock(mu_);
      for (;;) {
        if (state_ == State::LocalClose || state_ == State::Closed || session->shutdown.load()) {
          lock.unlock();
          release();
          return Fail(ErrStreamClosed());
        }
        if (state_ == State::Reset) {
          lock.unlock();
          release();
          return Fail(ErrConnectionReset());
        }
        if (send_window_ > 0) break;
        if (write_deadline_ != TimePoint{} && base::Now() >= write_deadline_) {
          lock.unlock();
          release();
          return Fail(ErrDeadline());
        }
        send_wake_.Wait(lock, write_deadline_);  // a zero deadline waits without one
      }
      // Example: a 300000-byte write with a 262144 window sends 262144 now and waits for a window
      // update before sending the last 37856.
      n = static_cast<uint32_t>(std::min<size_t>(send_window_, buf.size() - total));
      flags = SendFlagsLocked();
      // The deadline is copied under the lock and used for this frame's SendAndWait.
      deadline = write_deadline_;
    }
    Error err = session->SendAndWait(Encode(FrameType::Data, flags, id, n), buf.subspan(total, n), deadline);
    if (err) {
      release();
      // Once the session has ended its streams are closed.
      return Fail(session->shutdown.load() ? ErrStreamClosed() : err);
    }
    {
      std::lock_guard lock(mu_);
      // Cannot go below zero: n was at most send_window_, Writes are serialised, and only
      // IncrSendWindow changes the window in the meantime, by adding to it.
      send_window_ -= n;
    }
    total += n;
  }
  release();
  return total;
}

Error StreamCore::CloseWrite() {
  // Sends FIN together with any pending SYN or ACK. From an open state the stream becomes
  // LocalClose and a close timer starts; from RemoteClose it becomes Closed and leaves the session
  // table. In any other state nothing is sent and no error is returned.
  bool send = false, close_stream = false, local_close = false;
  uint16_t flags = 0;
  {
    std::lock_guard lock(mu_);
    switch (state_) {
      case State::Init:
      case State::SynSent:
      case State::SynReceived:
      case State::Established:
        flags = SendFlagsLocked() | kFlagFIN;
        state_ = State::LocalClose;
        send = local_close = true;
        break;
      case State::RemoteClose:
        flags = SendFlagsLocked() | kFlagFIN;
        state_ = State::Closed;
        send = close_stream = true;
        break;
      default:
        break;
    }
  }
  recv_wake_.NotifyAll();
  send_wake_.NotifyAll();
  if (!send) return {};
  if (close_stream) session->CloseStream(id);
  Error err = session->SendNoWait(Encode(FrameType::WindowUpdate, flags, id, 0));
  if (local_close && !session->shutdown.load()) {
    session->AddTimer(base::Now() + session->cfg.stream_close_timeout, shared_from_this(),
                      SessionCore::TimerKind::Close);
  }
  return err;
}

Error StreamCore::Close() {
  // Once the handle is closed, later Reads fail with a closed error and arriving data is dropped,
  // yet still counted against the window. A send refused because the session has ended is not
  // reported.
  Error err = CloseWrite();
  {
    std::lock_guard lock(mu_);
    handle_closed_ = true;
    DropBuffer();
  }
  recv_wake_.NotifyAll();
  return err.Is(Kind::Closed) ? Error() : err;
}

}  // namespace detail

// ======================= public faces =======================

Stream::Stream(std::shared_ptr<detail::StreamCore> core) : core_(std::move(core)) {}
// Destroying a Stream closes it, sending FIN if the stream could still write.
Stream::~Stream() { core_->Close(); }
uint32_t Stream::ID() const { return core_->id; }
Result<size_t> Stream::Read(std::span<std::byte> buf) { return core_->Read(buf); }
Result<size_t> Stream::Write(std::span<const std::byte> buf) { return core_->Write(buf); }
Error Stream::Close() { return core_->Close(); }
Error Stream::CloseWrite() { return core_->CloseWrite(); }
void Stream::SetReadDeadline(TimePoint t) { core_->SetReadDeadline(t); }
void Stream::SetWriteDeadline(TimePoint t) { core_->SetWriteDeadline(t); }
// Every stream reports the addresses of the session's underlying connection.
net::Addr Stream::LocalAddr() const { return core_->session->addr; }
net::Addr Stream::RemoteAddr() const { return core_->session->remote_addr; }

namespace {

Result<std::unique_ptr<Session>> Start(std::unique_ptr<net::Conn> conn, MuxSettings settings, bool client,
                                       auto make) {
  // Settings are checked before anything is built, so bad settings never start threads.
  if (Error e = VerifyMuxSettings(settings)) return Fail(e);
  auto core = std::make_shared<detail::SessionCore>(std::move(conn), std::move(settings), client);
  core->Start();
  return make(std::move(core));
}

class MuxListener final : public net::Listener {
 public:
  explicit MuxListener(std::shared_ptr<detail::SessionCore> core) : core_(std::move(core)) {}
  // Closing a listener ends its pending Accept, not the session.
  ~MuxListener() override { Close(); }
  Result<std::unique_ptr<net::Conn>> Accept() override {
    // closed_ is Accept's cancel flag; Close sets it and wakes the wait.
    auto st = core_->Accept(&closed_);
    if (!st) return Fail(st.error());
    return std::unique_ptr<net::Conn>(new Stream(std::move(*st)));
  }
  Error Close() override {
    closed_.store(true);
    core_->WakeAccept();
    return {};
  }
  net::Addr Address() const override { return core_->addr; }

 private:
  std::shared_ptr<detail::SessionCore> core_;
  std::atomic<bool> closed_{false};
};

}  // namespace

Result<std::unique_ptr<Session>> Session::Client(std::unique_ptr<net::Conn> conn, MuxSettings settings) {
  return Start(std::move(conn), std::move(settings), true,
               [](auto core) { return std::unique_ptr<Session>(new Session(std::move(core))); });
}

Result<std::unique_ptr<Session>> Session::Server(std::unique_ptr<net::Conn> conn, MuxSettings settings) {
  return Start(std::move(conn), std::move(settings), false,
               [](auto core) { return std::unique_ptr<Session>(new Session(std::move(core))); });
}

// Destroying the session shuts it down and joins its threads.
Session::~Session() { Close(); }

Result<std::unique_ptr<Stream>> Session::Open() {
  auto st = core_->Open();
  if (!st) return Fail(st.error());
  return std::make_unique<Stream>(std::move(*st));
}

Result<std::unique_ptr<Stream>> Session::Accept() {
  auto st = core_->Accept(nullptr);
  if (!st) return Fail(st.error());
  return std::make_unique<Stream>(std::move(*st));
}

Error Session::GoAway() { return core_->GoAway(); }

Error Session::Close() {
  // No reason is given, so Err stays empty and Done reports ErrSessionShutdown.
  core_->Shutdown({});
  core_->Join();
  return {};
}

bool Session::IsClosed() const { return core_->shutdown.load(); }
Error Session::Err() const { return core_->Err(); }
base::Stop Session::Done() const { return core_->done; }
size_t Session::NumStreams() const { return core_->NumStreams(); }
// All listeners share the session's one accept queue; each incoming stream goes to whichever
// caller takes it first.
std::unique_ptr<net::Listener> Session::Listener() { return std::make_unique<MuxListener>(core_); }
void Session::SetNextStreamIDForTest(uint32_t id) { core_->SetNextID(id); }

}  // namespace ironwharf::transport::mux
