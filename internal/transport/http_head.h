// The head of an HTTP/1.1 message (start line and header fields), read from and written to a
// byte stream. Used for the WebSocket upgrade exchange on both sides.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/header.h"
#include "internal/net/conn.h"

namespace ironwharf::transport {

struct RequestHead {
  std::string method;
  std::string target;   // as sent: "/path?query"
  std::string proto;    // "HTTP/1.1"
  base::HeaderMap header;
};

struct ResponseHead {
  std::string proto;    // "HTTP/1.1"
  int status = 0;
  std::string reason;   // "Switching Protocols"
  base::HeaderMap header;
};

inline constexpr size_t kMaxHeadBytes = 1 << 20;

// Reads one head from c. `buffered` holds bytes already read from c before the call; on return
// it holds the bytes that followed the head (the start of the body or of the next protocol).
base::Result<RequestHead> ReadRequestHead(net::Conn& c, std::string& buffered);
base::Result<ResponseHead> ReadResponseHead(net::Conn& c, std::string& buffered);

// The head's bytes, fields in the order of the map, ending with the empty line.
std::string FormatRequestHead(const RequestHead& h);
std::string FormatResponseHead(const ResponseHead& h);

}  // namespace ironwharf::transport
