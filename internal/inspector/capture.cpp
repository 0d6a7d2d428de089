#include "internal/inspector/capture.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <random>

namespace ironwharf::inspector {

void Capture::write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  total_ += static_cast<int64_t>(bytes.size());
  size_t room = static_cast<size_t>(kBodyCap) - std::min(buf_.size(), static_cast<size_t>(kBodyCap));
  buf_.append(bytes.substr(0, std::min(room, bytes.size())));
}

Body Capture::body() const {
  std::lock_guard lock(mu_);
  Body b;
  if (!buf_.empty()) b.data = buf_;
  b.size = total_;
  b.truncated = static_cast<int64_t>(buf_.size()) < total_;
  return b;
}

std::string newID() {
  // Random bytes are fetched for 32 ids at a time: each fetch costs the generator's checks
  // (a system call among them), which one id per request need not pay.
  thread_local unsigned char pool[256];
  thread_local size_t pos = sizeof pool;
  unsigned char raw[8];
  if (pos + sizeof raw > sizeof pool) {
    if (RAND_bytes(pool, sizeof pool) != 1) {
      // The system's source through the standard library, should OpenSSL's generator be
      // unavailable; the ids only need to be unpredictable and distinct.
      std::random_device dev;
      for (auto& b : pool) b = static_cast<unsigned char>(dev());
    }
    pos = 0;
  }
  std::memcpy(raw, pool + pos, sizeof raw);
  pos += sizeof raw;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(16);
  for (unsigned char b : raw) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

}  // namespace ironwharf::inspector
