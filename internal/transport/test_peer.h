// Test support: a hand-written peer that speaks raw bytes over a TCP connection — WebSocket
// frames and multiplexer headers — encoded here independently of the code under test.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "internal/base/stop.h"
#include "internal/net/tcp.h"

namespace ironwharf::transport::testing {

using namespace std::chrono_literals;

struct RawFrame {
  bool fin = true;
  uint8_t rsv = 0;
  uint8_t opcode = 0;
  bool masked = false;
  uint8_t mask[4] = {};
  std::string payload;  // unmasked
};

struct MuxHdr {
  uint8_t version, type;
  uint16_t flags;
  uint32_t id, length;
  bool operator==(const MuxHdr&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const MuxHdr& h) {
  return os << "{v" << int(h.version) << " t" << int(h.type) << " f" << h.flags << " id" << h.id << " len"
            << h.length << "}";
}

inline std::string MuxBytes(uint8_t type, uint16_t flags, uint32_t id, uint32_t length, uint8_t version = 0) {
  std::string s(12, '\0');
  s[0] = static_cast<char>(version);
  s[1] = static_cast<char>(type);
  s[2] = static_cast<char>(flags >> 8);
  s[3] = static_cast<char>(flags);
  for (int i = 0; i < 4; ++i) s[4 + i] = static_cast<char>(id >> (24 - 8 * i));
  for (int i = 0; i < 4; ++i) s[8 + i] = static_cast<char>(length >> (24 - 8 * i));
  return s;
}

inline MuxHdr ParseMux(std::string_view s) {
  auto u = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(s[i])); };
  return MuxHdr{static_cast<uint8_t>(u(0)), static_cast<uint8_t>(u(1)), static_cast<uint16_t>(u(2) << 8 | u(3)),
                u(4) << 24 | u(5) << 16 | u(6) << 8 | u(7), u(8) << 24 | u(9) << 16 | u(10) << 8 | u(11)};
}

// One end of a TCP connection driven by hand. Every read is bounded by a generous deadline so
// that a broken test fails instead of hanging.
class RawPeer {
 public:
  explicit RawPeer(std::unique_ptr<net::Conn> c) : c_(std::move(c)) {}
  net::Conn& conn() { return *c_; }

  // Exactly n bytes; an empty string with ok=false when the connection ended first.
  std::string Read(size_t n, bool* ok = nullptr) {
    while (buf_.size() < n) {
      char tmp[65536];
      c_->SetReadDeadline(base::Now() + 20s);
      auto r = c_->Read(std::as_writable_bytes(std::span(tmp)));
      if (!r) {
        if (ok) *ok = false;
        else ADD_FAILURE() << "raw peer read failed: " << r.error().Text();
        return "";
      }
      buf_.append(tmp, *r);
    }
    if (ok) *ok = true;
    std::string out = buf_.substr(0, n);
    buf_.erase(0, n);
    return out;
  }

  // True when the peer closed the connection (end of data or reset) within the wait.
  bool WaitClosed(base::Duration wait = 20s) {
    buf_.clear();
    char tmp[4096];
    c_->SetReadDeadline(base::Now() + wait);
    for (;;) {
      auto r = c_->Read(std::as_writable_bytes(std::span(tmp)));
      if (!r) return !r.error().Is(base::Kind::Timeout);
    }
  }

  std::string ReadHead() {
    for (;;) {
      size_t end = buf_.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::string head = buf_.substr(0, end + 4);
        buf_.erase(0, end + 4);
        return head;
      }
      char tmp[4096];
      c_->SetReadDeadline(base::Now() + 20s);
      auto r = c_->Read(std::as_writable_bytes(std::span(tmp)));
      if (!r) {
        ADD_FAILURE() << "raw peer read failed: " << r.error().Text();
        return buf_;
      }
      buf_.append(tmp, *r);
    }
  }

  void Write(std::string_view s) {
    auto r = c_->Write(s);
    ASSERT_TRUE(r) << r.error().Text();
  }

  RawFrame ReadFrame(bool* ok = nullptr) {
    RawFrame f;
    bool good = true;
    std::string h = Read(2, &good);
    if (!good) {
      if (ok) *ok = false;
      else ADD_FAILURE() << "connection ended before a frame";
      return f;
    }
    auto b0 = static_cast<uint8_t>(h[0]), b1 = static_cast<uint8_t>(h[1]);
    f.fin = b0 & 0x80;
    f.rsv = (b0 >> 4) & 7;
    f.opcode = b0 & 0x0F;
    f.masked = b1 & 0x80;
    uint64_t len = b1 & 0x7F;
    if (len == 126) {
      std::string e = Read(2);
      len = uint64_t(uint8_t(e[0])) << 8 | uint8_t(e[1]);
    } else if (len == 127) {
      std::string e = Read(8);
      len = 0;
      for (char ch : e) len = len << 8 | uint8_t(ch);
    }
    if (f.masked) std::memcpy(f.mask, Read(4).data(), 4);
    f.payload = Read(len);
    if (f.masked) {
      for (size_t i = 0; i < f.payload.size(); ++i) f.payload[i] = static_cast<char>(f.payload[i] ^ f.mask[i % 4]);
    }
    if (ok) *ok = true;
    return f;
  }

  // A frame as a server sends it (unmasked unless told), with free control of the first byte.
  static std::string Frame(uint8_t opcode, std::string_view payload, bool fin = true, bool mask = false,
                           uint8_t rsv = 0) {
    std::string out;
    out.push_back(static_cast<char>((fin ? 0x80 : 0) | (rsv << 4) | opcode));
    uint8_t mbit = mask ? 0x80 : 0;
    if (payload.size() < 126) {
      out.push_back(static_cast<char>(mbit | payload.size()));
    } else if (payload.size() <= 0xFFFF) {
      out.push_back(static_cast<char>(mbit | 126));
      out.push_back(static_cast<char>(payload.size() >> 8));
      out.push_back(static_cast<char>(payload.size()));
    } else {
      out.push_back(static_cast<char>(mbit | 127));
      for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>(uint64_t(payload.size()) >> (8 * i)));
    }
    if (!mask) return out.append(payload);
    const uint8_t key[4] = {0x37, 0xFA, 0x21, 0x3D};
    out.append(reinterpret_cast<const char*>(key), 4);
    for (size_t i = 0; i < payload.size(); ++i) out.push_back(static_cast<char>(payload[i] ^ key[i % 4]));
    return out;
  }

  static std::string Close(uint16_t code, std::string_view reason = "", bool mask = false) {
    std::string p;
    p.push_back(static_cast<char>(code >> 8));
    p.push_back(static_cast<char>(code));
    p.append(reason);
    return Frame(0x8, p, true, mask);
  }

 private:
  std::unique_ptr<net::Conn> c_;
  std::string buf_;
};

// A loopback listener and one accepted connection.
struct LoopbackPair {
  std::unique_ptr<net::Listener> listener;
  std::string address;
  static LoopbackPair Listen() {
    auto ln = net::ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(ln) << ln.error().Text();
    LoopbackPair p;
    p.address = (*ln)->Address().text;
    p.listener = std::move(*ln);
    return p;
  }
  std::unique_ptr<net::Conn> Accept() {
    auto c = listener->Accept();
    EXPECT_TRUE(c) << c.error().Text();
    return c ? std::move(*c) : nullptr;
  }
  std::unique_ptr<net::Conn> Dial() {
    auto c = net::DialTCP(address, base::Stop());
    EXPECT_TRUE(c) << c.error().Text();
    return c ? std::move(*c) : nullptr;
  }
};

// The number of threads of this process.
inline int ThreadCount() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  int n = -1;
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, "Threads:", 8) == 0) n = std::atoi(line + 8);
  }
  std::fclose(f);
  return n;
}

// The number of threads once it has settled at `want` (or, with a negative `want`, once it
// stops changing), or what it is after a generous wait: a joined thread can stay listed for a
// moment while the kernel finishes its exit.
inline int ThreadCountSettled(int want) {
  int n = ThreadCount();
  for (int i = 0; i < 200; ++i) {
    if (n == want) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    int next = ThreadCount();
    if (want < 0 && next == n) break;
    n = next;
  }
  return n;
}

inline std::span<const std::byte> AsBytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

}  // namespace ironwharf::transport::testing
