// A connection that first gives back bytes already read from it: what a handler gets when it
// takes a connection over, and what a client gets with a 101 answer. Closing it, or dropping it,
// closes the connection.
#pragma once

#include <cstring>
#include <memory>
#include <string>

#include "internal/net/conn.h"

namespace ironwharf::net {

class PrefixedConn final : public Conn {
 public:
  PrefixedConn(std::shared_ptr<Conn> conn, std::string buffered)
      : conn_(std::move(conn)), buffered_(std::move(buffered)) {}
  ~PrefixedConn() override { conn_->Close(); }

  Result<size_t> Read(std::span<std::byte> buf) override {
    if (pos_ < buffered_.size() && !buf.empty()) {
      size_t n = std::min(buf.size(), buffered_.size() - pos_);
      std::memcpy(buf.data(), buffered_.data() + pos_, n);
      pos_ += n;
      if (pos_ == buffered_.size()) {
        std::string().swap(buffered_);
        pos_ = 0;
      }
      return n;
    }
    return conn_->Read(buf);
  }
  Result<size_t> Write(std::span<const std::byte> buf) override { return conn_->Write(buf); }
  using Conn::Write;
  Error Close() override { return conn_->Close(); }
  Error CloseWrite() override { return conn_->CloseWrite(); }
  void SetReadDeadline(TimePoint t) override { conn_->SetReadDeadline(t); }
  void SetWriteDeadline(TimePoint t) override { conn_->SetWriteDeadline(t); }
  Addr LocalAddr() const override { return conn_->LocalAddr(); }
  Addr RemoteAddr() const override { return conn_->RemoteAddr(); }

 private:
  std::shared_ptr<Conn> conn_;
  std::string buffered_;  // read only by the thread that reads
  size_t pos_ = 0;
};

}  // namespace ironwharf::net
