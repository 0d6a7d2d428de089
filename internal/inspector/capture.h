// A bounded copy of one body as it streams past: the first 512 KiB are kept, every byte is
// counted. Safe to feed from one task while another reads it.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/inspector/exchange.h"

namespace ironwharf::inspector {

class Capture {
 public:
  // Counts the bytes and keeps as many as still fit under the cap.
  void write(std::string_view bytes);
  // The kept bytes (absent when none), the count of all bytes, and whether some were dropped.
  Body body() const;

 private:
  mutable std::mutex mu_;
  std::string buf_;
  int64_t total_ = 0;
};

// 8 bytes from the cryptographic random source as 16 lowercase hex digits.
std::string newID();

}  // namespace ironwharf::inspector
