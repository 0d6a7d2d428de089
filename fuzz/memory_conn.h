// Byte streams for the fuzz targets: a connection that reads a fixed input in pieces of a
// chosen size and then ends, keeps what is written to it, and lets a listener wait until the
// code under test has closed it.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "internal/net/conn.h"

namespace ironwharf::fuzz {

// What a MemoryConn shares with those who watch it; outlives the connection.
struct MemoryConnState {
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  bool listener_closed = false;  // see OneConnListener
  std::string written;
  std::string Written() {
    std::lock_guard lock(mu);
    return written;
  }
};

class MemoryConn final : public net::Conn {
 public:
  // Each read gives at most `piece` bytes (at least 1), so that parsers meet split input.
  // At most `keep` written bytes are kept; the rest are counted as written and dropped.
  MemoryConn(std::string input, size_t piece, size_t keep = 1 << 16)
      : input_(std::move(input)), piece_(std::max<size_t>(piece, 1)), keep_(keep),
        state_(std::make_shared<MemoryConnState>()) {}
  ~MemoryConn() override { (void)Close(); }

  std::shared_ptr<MemoryConnState> State() const { return state_; }

  base::Result<size_t> Read(std::span<std::byte> buf) override {
    std::lock_guard lock(state_->mu);
    if (state_->closed) return base::Fail(net::ClosedError());
    if (pos_ >= input_.size()) return base::Fail(base::Error::EndOfData());
    if (buf.empty()) return 0;
    size_t n = std::min({buf.size(), piece_, input_.size() - pos_});
    std::copy_n(reinterpret_cast<const std::byte*>(input_.data()) + pos_, n, buf.data());
    pos_ += n;
    return n;
  }

  base::Result<size_t> Write(std::span<const std::byte> buf) override {
    std::lock_guard lock(state_->mu);
    if (state_->closed) return base::Fail(net::ClosedError());
    size_t room = keep_ - std::min(keep_, state_->written.size());
    state_->written.append(reinterpret_cast<const char*>(buf.data()), std::min(room, buf.size()));
    return buf.size();
  }
  using net::Conn::Write;

  base::Error Close() override {
    {
      std::lock_guard lock(state_->mu);
      if (state_->closed) return {};
      state_->closed = true;
    }
    state_->cv.notify_all();
    return {};
  }
  base::Error CloseWrite() override { return {}; }
  // Reads never wait, so deadlines have nothing to cut short.
  void SetReadDeadline(base::TimePoint) override {}
  void SetWriteDeadline(base::TimePoint) override {}
  net::Addr LocalAddr() const override { return {"memory", "127.0.0.1:1"}; }
  net::Addr RemoteAddr() const override { return {"memory", "127.0.0.1:2"}; }

 private:
  const std::string input_;
  const size_t piece_;
  const size_t keep_;
  size_t pos_ = 0;  // guarded by state_->mu
  std::shared_ptr<MemoryConnState> state_;
};

// A listener that hands out one connection, then waits until that connection has been closed
// and reports itself closed, so that a server's Serve returns once the connection is done.
class OneConnListener final : public net::Listener {
 public:
  explicit OneConnListener(std::unique_ptr<MemoryConn> conn)
      : conn_(std::move(conn)), state_(conn_->State()) {}

  base::Result<std::unique_ptr<net::Conn>> Accept() override {
    if (conn_) return std::unique_ptr<net::Conn>(std::move(conn_));
    std::unique_lock lock(state_->mu);
    state_->cv.wait(lock, [&] { return state_->closed || state_->listener_closed; });
    return base::Fail(net::ClosedError());
  }
  base::Error Close() override {
    {
      std::lock_guard lock(state_->mu);
      state_->listener_closed = true;
    }
    state_->cv.notify_all();
    return {};
  }
  net::Addr Address() const override { return {"memory", "127.0.0.1:1"}; }

 private:
  std::unique_ptr<MemoryConn> conn_;
  std::shared_ptr<MemoryConnState> state_;
};

// The first input byte chooses the read piece size; the rest is the stream.
inline size_t PieceSize(uint8_t b) {
  static constexpr size_t kSizes[] = {1, 2, 3, 5, 7, 12, 64, 4096};
  return kSizes[b % std::size(kSizes)];
}

}  // namespace ironwharf::fuzz
