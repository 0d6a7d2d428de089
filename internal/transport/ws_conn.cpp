/*
 * Adapts an upgraded WebSocket into a net::Conn byte stream: each write piece goes out as one
 * final binary frame, and reads return payload bytes of binary messages across frame and message
 * boundaries, answering pings and close frames along the way. ByteStream allows one reader at a
 * time through the reading_ flag and one writer through the writing_ flag under wmu_, so frames
 * never interleave and no lock is held during I/O. The atomic close flags are shared by readers,
 * writers, Close and the stop callback, and mu_ with cv_ wakes a closer that is waiting on the
 * reader. Close runs the close handshake, and protocol violations seen while reading fail the
 * connection with a close frame. NetConn constructs the stream and only then registers the stop
 * callback.
 */
#include "internal/transport/ws_conn.h"

#include <openssl/rand.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "internal/base/format.h"
#include "internal/transport/ws_frame.h"

namespace ironwharf::transport {

using base::Error;
using base::Fail;
using base::Kind;
using base::Result;
using base::TimePoint;
using ws::FrameHeader;
using ws::Opcode;

// LocalAddr and RemoteAddr both return this fixed value instead of the underlying connection's
// addresses.
net::Addr WebSocketAddr() { return net::Addr{"websocket", "websocket/unknown-addr"}; }

namespace {

// Minimum read buffer size; the constructor enlarges the buffer only when the handshake left more
// bytes than this.
constexpr size_t kReadBufSize = 16 * 1024;
// Server frames up to this size are sent with one write (header and payload copied together);
// larger ones as two writes, to spare the copy.
constexpr size_t kServerCopyLimit = 16 * 1024;

// Used only to build the unsupported-data error text in ReadData.
std::string_view MessageTypeName(Opcode op) {
  switch (op) {
    case Opcode::Text: return "MessageText";
    case Opcode::Binary: return "MessageBinary";
    default: return "MessageType(?)";
  }
}

// A close reason fits the 123 bytes that a control frame leaves after the status code.
std::string_view ShortReason(std::string_view r) { return r.substr(0, ws::kMaxControlPayload - 2); }

// The frame parser and encoder for one connection; reader state and writer state are separate, so
// one read and one write can run at the same time.
class ByteStream final : public net::Conn {
 public:
  // Bytes that the handshake read past the response head are copied in as the start of the read
  // buffer, so frames that arrived together with the upgrade response are not lost.
  ByteStream(ws::WebSocket ws, NetConnOptions opts)
      : conn_(std::move(ws.conn)), client_(ws.role == ws::Role::Client), opts_(opts) {
    rcap_ = std::max(kReadBufSize, ws.buffered.size());
    rbuf_ = std::make_unique_for_overwrite<std::byte[]>(rcap_);
    std::memcpy(rbuf_.get(), ws.buffered.data(), ws.buffered.size());
    rend_ = ws.buffered.size();
  }

  // Must run after construction because the callback captures this. On stop it marks stopped_,
  // closes the underlying connection so that blocked reads and writes return, and wakes any closer
  // waiting in CloseHandshake.
  void Watch(const base::Stop& stop) {
    reg_ = stop.OnStop([this] {
      stopped_.store(true);
      conn_->Close();
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
  }

  // Close first runs the handshake if no earlier Close did; the stop registration is dropped only
  // afterwards.
  ~ByteStream() override {
    Close();
    reg_.Reset();
  }

  // A zero-length buffer returns 0 even after close. Claiming the reader flag with exchange
  // rejects a second concurrent reader instead of blocking it, and ReleaseReader wakes a closer
  // that may be waiting for this read to end.
  Result<size_t> Read(std::span<std::byte> buf) override {
    if (buf.empty()) return 0;
    if (closed_.load() || stopped_.load()) return Fail(net::ClosedError());
    if (reading_.exchange(true)) return Fail(Error::New("concurrent read on a WebSocket byte stream"));
    auto r = ReadData(buf);
    ReleaseReader();
    return r;
  }

  // Success always reports the whole buffer; there is no partial count.
  Result<size_t> Write(std::span<const std::byte> buf) override {
    if (Error e = WritePieces(std::span(&buf, 1))) return Fail(e);
    return buf.size();
  }

  // Each piece is a message of its own; the messages leave in one write where they fit the
  // buffer.
  Error WritePieces(std::span<const std::span<const std::byte>> pieces) override {
    // close_sent_ also refuses writes once the reader has answered a peer's close or failed the
    // connection.
    if (closed_.load() || stopped_.load() || close_sent_.load()) return net::ClosedError();
    return WriteFrames(Opcode::Binary, pieces, TimePoint{}, /*data=*/true);
  }

  // Only the first call does the work; later calls return no error. The handshake runs before the
  // underlying close so that the close frame can still be written and the answer drained.
  Error Close() override {
    if (closed_.exchange(true)) return {};
    Error err = CloseHandshake(ws::kCloseNormal, "", /*is_reader=*/false);
    conn_->Close();
    std::lock_guard lock(mu_);
    cv_.notify_all();
    return err;
  }

  // Deadlines pass straight to the underlying connection, where Fill and ReadPayload block.
  void SetReadDeadline(TimePoint t) override { conn_->SetReadDeadline(t); }
  void SetWriteDeadline(TimePoint t) override { conn_->SetWriteDeadline(t); }
  net::Addr LocalAddr() const override { return WebSocketAddr(); }
  net::Addr RemoteAddr() const override { return WebSocketAddr(); }

 private:
  // ---- reading (only the holder of the reader flag runs these) ----

  void ReleaseReader() {
    // The flag is cleared before the notify under mu_, so a closer that tests reading_ in its wait
    // predicate cannot miss the release.
    reading_.store(false);
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }

  bool Dead() const { return closed_.load() || stopped_.load(); }

  // The error for a failed read of the underlying connection.
  Error ReadFailure(std::string_view what, const Error& e) {
    // After a stop, or after Close when the failure is not a timeout, the caller gets a plain
    // closed error, because our own close caused the failure. Timeouts are returned without being
    // stored, so a read that hit its deadline can be retried. Every other error is stored in
    // read_err_ so that each later Read repeats it, and end of data in the middle of a frame
    // becomes an unexpected-end error.
    if (stopped_.load() || (closed_.load() && !e.Is(Kind::Timeout))) return net::ClosedError();
    if (e.Is(Kind::Timeout)) return e;
    Error out = e.Is(Kind::EndOfData) ? Error::WithCause(fmt::format("{}: unexpected EOF", what),
                                                         Error::UnexpectedEnd(), Kind::UnexpectedEnd)
                                      : Error::Wrap(what, e);
    read_err_ = out;
    return out;
  }

  // Makes at least n bytes available in the read buffer.
  Error Fill(size_t n) {
    // Example: rpos_=10, rend_=12, n=14; the 2 unread bytes move to the front, then reads append
    // until rend_ reaches at least 14.
    if (rend_ - rpos_ >= n) return {};
    if (rpos_ > 0) {
      std::memmove(rbuf_.get(), rbuf_.get() + rpos_, rend_ - rpos_);
      rend_ -= rpos_;
      rpos_ = 0;
    }
    while (rend_ < n) {
      auto r = conn_->Read(std::span(rbuf_.get() + rend_, rcap_ - rend_));
      if (!r) return r.error();
      rend_ += *r;
    }
    return {};
  }

  // The next frame header, consumed from the buffer.
  Result<FrameHeader> ReadHeader(bool& bad_length) {
    // Starts from 2 bytes, the smallest header. When the buffered bytes do not yet decode, it asks
    // for one byte more than is available and tries again, so extended lengths and mask keys are
    // read only as they are needed. The decoder sets bad_length, and Violation checks it
    // afterwards.
    for (size_t need = 2;;) {
      if (Error e = Fill(need)) return Fail(e);
      size_t size = 0;
      auto h = ws::DecodeFrameHeader(std::span(rbuf_.get() + rpos_, rend_ - rpos_), size, bad_length);
      if (h) {
        rpos_ += size;
        return *h;
      }
      need = rend_ - rpos_ + 1;
    }
  }

  // Reads up to dst.size() bytes of the current frame's payload (dst.size() <= cur_remaining_).
  Result<size_t> ReadPayload(std::span<std::byte> dst) {
    // Buffered bytes are served first. With nothing buffered and a destination of at least half
    // the buffer, it reads straight into dst to spare a copy; otherwise it refills the whole
    // buffer and recurses into the buffered case. With rcap_=16384, a 8192-byte dst is read
    // directly and a 100-byte dst goes through a refill. cur_mask_pos_ carries the position in the
    // 4-byte key across calls, so a frame split over several reads unmasks correctly.
    size_t n;
    size_t avail = rend_ - rpos_;
    if (avail > 0) {
      n = std::min(avail, dst.size());
      if (cur_masked_) {
        cur_mask_pos_ = ws::MaskCopy(dst.data(), rbuf_.get() + rpos_, n, cur_mask_, cur_mask_pos_);
      } else {
        std::memcpy(dst.data(), rbuf_.get() + rpos_, n);
      }
      rpos_ += n;
    } else if (dst.size() >= rcap_ / 2) {
      auto r = conn_->Read(dst);
      if (!r) return Fail(r.error());
      n = *r;
      if (cur_masked_) cur_mask_pos_ = ws::MaskCopy(dst.data(), dst.data(), n, cur_mask_, cur_mask_pos_);
    } else {
      rpos_ = rend_ = 0;
      auto r = conn_->Read(std::span(rbuf_.get(), rcap_));
      if (!r) return Fail(r.error());
      rend_ = *r;
      return ReadPayload(dst);
    }
    cur_remaining_ -= n;
    return n;
  }

  // Violation has already capped h.length at kMaxControlPayload, so Fill can hold the whole
  // payload; unmasking starts at key position 0.
  Error ReadControlPayload(const FrameHeader& h, std::string& out) {
    if (Error e = Fill(h.length)) return e;
    out.assign(reinterpret_cast<const char*>(rbuf_.get() + rpos_), h.length);
    if (h.masked) {
      ws::MaskCopy(reinterpret_cast<std::byte*>(out.data()), reinterpret_cast<const std::byte*>(out.data()),
                   out.size(), h.mask, 0);
    }
    rpos_ += h.length;
    return {};
  }

  // A protocol violation, or "" when the header is acceptable.
  std::string Violation(const FrameHeader& h, bool bad_length) const {
    // The checks run in this order, so the first failing one names the error. A client expects
    // unmasked frames and a server expects masked ones.
    uint8_t op = static_cast<uint8_t>(h.opcode);
    if (h.rsv) return fmt::format("received header with unexpected rsv bits set: {}", h.rsv);
    if (!ws::IsKnownOpcode(op)) return fmt::format("received unknown opcode {}", op);
    if (bad_length) return "received frame with invalid payload length";
    if (client_ && h.masked) return "received masked frame from server";
    if (!client_ && !h.masked) return "received unmasked frame from client";
    if (ws::IsControl(h.opcode)) {
      if (!h.fin) return "received fragmented control frame";
      if (h.length > ws::kMaxControlPayload) {
        return fmt::format("received control frame payload with invalid length: {}", h.length);
      }
    }
    return "";
  }

  // The loop consumes headers and control frames until it has data bytes to return, and it returns
  // at most the rest of the current frame. A zero-length data frame leaves cur_remaining_ at 0, so
  // the loop goes on to the next header instead of returning 0. Pings are answered with a pong
  // carrying the same payload unless our close frame has already gone, pongs are dropped, and a
  // close frame ends reading through HandleClose.
  Result<size_t> ReadData(std::span<std::byte> buf) {
    if (read_err_) return Fail(read_err_);
    for (;;) {
      if (cur_remaining_ > 0) {
        auto n = ReadPayload(buf.first(std::min<uint64_t>(buf.size(), cur_remaining_)));
        if (!n) return Fail(ReadFailure("failed to read frame payload", n.error()));
        return *n;
      }
      bool bad_length = false;
      auto h = ReadHeader(bad_length);
      if (!h) return Fail(ReadFailure("failed to read frame header", h.error()));
      if (std::string v = Violation(*h, bad_length); !v.empty()) return Fail(FailConn(ws::kCloseProtocolError, v));
      if (ws::IsControl(h->opcode)) {
        std::string payload;
        if (Error e = ReadControlPayload(*h, payload)) return Fail(ReadFailure("failed to read control frame", e));
        if (h->opcode == Opcode::Ping) {
          if (!close_sent_.load()) {
            // A zero deadline waits for the writer flag without limit; a failed pong becomes the
            // stored read error.
            if (Error e = WriteFrame(Opcode::Pong, std::as_bytes(std::span(payload)), TimePoint{}, false)) {
              read_err_ = Error::Wrap("failed to write pong", e);
              return Fail(read_err_);
            }
          }
          continue;
        }
        if (h->opcode == Opcode::Pong) continue;
        return Fail(HandleClose(payload));
      }
      if (h->opcode == Opcode::Continuation) {
        if (!in_message_) return Fail(FailConn(ws::kCloseProtocolError, "received continuation frame without text or binary frame"));
      } else {
        if (in_message_) return Fail(FailConn(ws::kCloseProtocolError, "received new data message without finishing the previous message"));
        if (h->opcode != Opcode::Binary) {
          return Fail(FailConn(ws::kCloseUnsupportedData,
                               fmt::format("unexpected frame type read (expected {}): {}",
                                           MessageTypeName(Opcode::Binary), MessageTypeName(h->opcode))));
        }
      }
      // Example: a binary frame with fin=0 sets in_message_, so a following binary frame is
      // refused; a continuation with fin=1 then clears it.
      in_message_ = !h->fin;
      cur_remaining_ = h->length;
      cur_masked_ = h->masked;
      cur_mask_ = h->mask;
      cur_mask_pos_ = 0;
    }
  }

  // The peer's close frame: answer it (unless we began), close, and end reading.
  Error HandleClose(const std::string& payload) {
    // An empty payload means no status code, a single byte is a protocol error, and otherwise the
    // first two bytes are the code in big-endian order, followed by the reason.
    uint16_t code = ws::kCloseNoStatus;
    std::string reason;
    if (payload.size() == 1) return FailConn(ws::kCloseProtocolError, "received close frame with invalid payload length 1");
    if (payload.size() >= 2) {
      code = static_cast<uint16_t>((static_cast<uint8_t>(payload[0]) << 8) | static_cast<uint8_t>(payload[1]));
      reason = payload.substr(2);
      if (!ws::IsValidCloseCode(code)) {
        return FailConn(ws::kCloseProtocolError, fmt::format("received invalid close status code {}", code));
      }
    }
    // The peer's payload, with its code and reason, is echoed back unless we already sent a close
    // frame; this write is bounded by close_timeout and its error is ignored.
    if (!close_sent_.exchange(true)) {
      TimePoint deadline = base::Now() + opts_.close_timeout;
      conn_->SetWriteDeadline(deadline);
      WriteFrame(Opcode::Close, std::as_bytes(std::span(payload)), deadline, false);
    }
    close_received_.store(true);
    conn_->Close();
    {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    }
    // Normal and going-away closes become end of data, so readers see a clean EOF; other codes
    // become errors that carry the code and reason.
    if (code == ws::kCloseNormal || code == ws::kCloseGoingAway) {
      read_err_ = Error::EndOfData();
    } else if (code == ws::kCloseNoStatus) {
      read_err_ = Error::New("received close frame without status code");
    } else {
      read_err_ = Error::New(fmt::format("received close frame: status = {} and reason = {}", code, base::Quote(reason)));
    }
    return read_err_;
  }

  // Ends the connection because of what the peer sent: close frame with `code`, then close.
  Error FailConn(uint16_t code, std::string text) {
    // The error is stored before the handshake so that every later read repeats it. Only the
    // reader calls this, so the handshake drains in place instead of waiting for another reader.
    read_err_ = Error::New(text);
    CloseHandshake(code, ShortReason(text), /*is_reader=*/true);
    conn_->Close();
    return read_err_;
  }

  // Skips frames until the peer's close frame arrives, the deadline passes or reading fails.
  void DrainUntilClose(TimePoint deadline) {
    // Replaces any deadline the caller set. Data payloads are read into scratch and thrown away,
    // and a read failure, a bad header or a violation ends the wait without an error.
    conn_->SetReadDeadline(deadline);
    std::byte scratch[4096];
    while (!close_received_.load() && !stopped_.load()) {
      if (cur_remaining_ > 0) {
        if (!ReadPayload(std::span(scratch).first(std::min<uint64_t>(sizeof scratch, cur_remaining_)))) return;
        continue;
      }
      bool bad_length = false;
      auto h = ReadHeader(bad_length);
      if (!h || !Violation(*h, bad_length).empty()) return;
      if (ws::IsControl(h->opcode)) {
        std::string payload;
        if (ReadControlPayload(*h, payload)) return;
        if (h->opcode == Opcode::Close) close_received_.store(true);
        continue;
      }
      cur_remaining_ = h->length;
      cur_masked_ = h->masked;
      cur_mask_ = h->mask;
      cur_mask_pos_ = 0;
    }
  }

  // Sends a close frame (unless one was sent) and waits for the peer's, each for at most the
  // close timeout. The reader does the waiting itself; any other caller lets the current reader
  // see the answer, or reads itself when nobody does.
  Error CloseHandshake(uint16_t code, std::string_view reason, bool is_reader) {
    // At most one close frame is sent because of the exchange on close_sent_. If the stop has
    // fired, nothing is written. A failed write returns at once and skips the wait. A caller that
    // is not the reader claims the reader flag when it is free and drains; otherwise it waits on
    // cv_ until the close arrives, the stop fires or the reader leaves, then loops to try again,
    // and it gives up silently at the deadline.
    Error err;
    if (!close_sent_.exchange(true)) {
      if (stopped_.load()) return {};
      TimePoint deadline = base::Now() + opts_.close_timeout;
      conn_->SetWriteDeadline(deadline);  // bounds a write that is stuck right now
      std::string payload = ws::EncodeClosePayload(code, reason);
      err = WriteFrame(Opcode::Close, std::as_bytes(std::span(payload)), deadline, false);
      if (err) return Error::Wrap("failed to write close frame", err);
    }
    TimePoint deadline = base::Now() + opts_.close_timeout;
    if (is_reader) {
      DrainUntilClose(deadline);
      return {};
    }
    for (;;) {
      if (close_received_.load() || stopped_.load()) return {};
      if (!reading_.exchange(true)) {
        DrainUntilClose(deadline);
        ReleaseReader();
        return {};
      }
      std::unique_lock lock(mu_);
      bool woke = cv_.wait_until(lock, deadline, [&] {
        return close_received_.load() || stopped_.load() || !reading_.load();
      });
      if (!woke) return {};
    }
  }

  // ---- writing ----

  bool AcquireWriter(TimePoint deadline) {
    // A zero deadline waits without limit; false means the deadline passed while another writer
    // held the flag.
    std::unique_lock lock(wmu_);
    if (deadline == TimePoint{}) {
      wcv_.wait(lock, [&] { return !writing_; });
    } else if (!wcv_.wait_until(lock, deadline, [&] { return !writing_; })) {
      return false;
    }
    writing_ = true;
    return true;
  }

  void ReleaseWriter() {
    {
      std::lock_guard lock(wmu_);
      writing_ = false;
    }
    // One waiter is enough, since only one can take the flag.
    wcv_.notify_one();
  }

  // A fresh mask key; random bytes are fetched in batches. Runs under the writer flag.
  bool NextMask(std::array<uint8_t, 4>& key) {
    // A 256-byte pool gives 64 keys per RAND_bytes call. Example: at rand_pos_=252 the last 4
    // bytes are used, and the next call refills the pool because 260 > 256.
    if (rand_pos_ + 4 > sizeof rand_pool_) {
      if (RAND_bytes(rand_pool_, sizeof rand_pool_) != 1) return false;
      rand_pos_ = 0;
    }
    std::memcpy(key.data(), rand_pool_ + rand_pos_, 4);
    rand_pos_ += 4;
    return true;
  }

  // Grows to at least double and discards the old contents; callers reserve before putting any
  // bytes into wbuf_.
  void Reserve(size_t n) {
    if (wcap_ >= n) return;
    wcap_ = std::max(n, wcap_ * 2);
    wbuf_ = std::make_unique_for_overwrite<std::byte[]>(wcap_);
  }

  // Control frames pass data=false because close_sent_ is already set by the time the close frame
  // itself is written.
  Error WriteFrame(Opcode op, std::span<const std::byte> payload, TimePoint deadline, bool data) {
    return WriteFrames(op, std::span(&payload, 1), deadline, data);
  }

  Error WriteFrames(Opcode op, std::span<const std::span<const std::byte>> payloads, TimePoint deadline,
                    bool data) {
    // If the stream has died meanwhile, any error other than a timeout is reported as closed,
    // since the underlying close caused it.
    if (!AcquireWriter(deadline)) return net::TimeoutError();
    Error err = WriteFramesLocked(op, payloads, data);
    ReleaseWriter();
    if (err && Dead() && !err.Is(Kind::Timeout)) return net::ClosedError();
    return err;
  }

  // One frame per payload, each final. The frames are gathered in the write buffer and go out
  // together; only a large payload of the server role is written from where it lies.
  Error WriteFramesLocked(Opcode op, std::span<const std::span<const std::byte>> payloads, bool data) {
    // After our close frame no data may follow.
    if (data && close_sent_.load()) return net::ClosedError();
    // Clients always copy because masking has to transform the payload. A server payload above
    // kServerCopyLimit is written from the caller's memory: for 20000 bytes only kMaxFrameHeader
    // is reserved, the header is flushed, and then the payload is written directly.
    auto copied = [&](std::span<const std::byte> p) { return client_ || p.size() <= kServerCopyLimit; };
    size_t need = 0;
    // Counting the largest possible header for each payload keeps wbuf_ from overflowing however
    // many pieces there are.
    for (auto p : payloads) need += ws::kMaxFrameHeader + (copied(p) ? p.size() : 0);
    Reserve(need);
    size_t used = 0;
    auto flush = [&]() -> Error {
      if (used == 0) return {};
      auto r = conn_->Write(std::span<const std::byte>(wbuf_.get(), used));
      used = 0;
      return r ? Error() : r.error();
    };
    for (auto payload : payloads) {
      FrameHeader h;
      h.fin = true;
      h.opcode = op;
      h.length = payload.size();
      h.masked = client_;
      if (client_ && !NextMask(h.mask)) return Error::New("failed to generate mask key");
      // The header goes into the buffer even for an uncopied payload, so flush sends it just ahead
      // of the payload.
      used += ws::EncodeFrameHeader(h, wbuf_.get() + used);
      if (!copied(payload)) {
        if (Error e = flush()) return e;
        if (auto r = conn_->Write(payload); !r) return r.error();
      } else if (client_) {
        ws::MaskCopy(wbuf_.get() + used, payload.data(), payload.size(), h.mask, 0);
        used += payload.size();
      } else if (!payload.empty()) {
        std::memcpy(wbuf_.get() + used, payload.data(), payload.size());
        used += payload.size();
      }
    }
    return flush();
  }

  std::unique_ptr<net::Conn> conn_;
  const bool client_;
  const NetConnOptions opts_;
  base::Stop::Registration reg_;

  std::atomic<bool> closed_{false};          // Close was called
  std::atomic<bool> stopped_{false};         // the stop signal fired
  std::atomic<bool> close_sent_{false};
  std::atomic<bool> close_received_{false};
  std::atomic<bool> reading_{false};         // the reader flag: one reader at a time
  std::mutex mu_;                            // for waiting on the flags above
  std::condition_variable cv_;

  // Reader state.
  std::unique_ptr<std::byte[]> rbuf_;
  // rpos_ is the next unread byte, rend_ the end of buffered data, and rcap_ the capacity, with
  // rpos_ <= rend_ <= rcap_.
  size_t rcap_ = 0, rpos_ = 0, rend_ = 0;
  // Payload bytes of the current data frame still to return; while this is nonzero, the next Read
  // continues the frame without reading a header.
  uint64_t cur_remaining_ = 0;
  bool cur_masked_ = false;
  std::array<uint8_t, 4> cur_mask_{};
  size_t cur_mask_pos_ = 0;
  bool in_message_ = false;
  // Once set, every later Read returns this error.
  Error read_err_;

  // Writer state: the writer flag serialises frames without holding a lock during I/O.
  std::mutex wmu_;
  std::condition_variable wcv_;
  bool writing_ = false;
  std::unique_ptr<std::byte[]> wbuf_;
  size_t wcap_ = 0;
  uint8_t rand_pool_[256];
  // Starts at the end of the pool so that the first NextMask fills it.
  size_t rand_pos_ = sizeof rand_pool_;
};

}  // namespace

// Watch runs only after the stream is fully built, because the stop callback uses it.
std::unique_ptr<net::Conn> NetConn(const base::Stop& stop, ws::WebSocket ws, NetConnOptions opts) {
  auto c = std::make_unique<ByteStream>(std::move(ws), opts);
  c->Watch(stop);
  return c;
}

}  // namespace ironwharf::transport
