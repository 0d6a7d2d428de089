// The WebSocket opening handshake (RFC 6455 section 4): the key and its accept value, the
// client's checks on the server's answer, and the server's side of the upgrade.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/net/conn.h"
#include "internal/transport/http_head.h"

namespace ironwharf::transport::ws {

enum class Role { Client, Server };

// An established WebSocket connection, before it becomes a byte stream (see NetConn).
struct WebSocket {
  std::unique_ptr<net::Conn> conn;
  Role role = Role::Client;
  std::string buffered;   // bytes that followed the handshake and belong to the first frames
  ResponseHead response;  // client side: the server's 101 answer
};

// A fresh Sec-WebSocket-Key: 16 random bytes in standard base64.
base::Result<std::string> NewKey();
// base64(SHA-1(key + the RFC's GUID)).
std::string AcceptValue(std::string_view key);

// One entry of a Sec-WebSocket-Extensions field.
struct Extension {
  std::string name;
  std::vector<std::string> params;
};
std::vector<Extension> ParseExtensions(const base::HeaderMap& header);
// The list as a record dump: [{name:permessage-deflate params:[client_max_window_bits]}]
std::string FormatExtensions(const std::vector<Extension>& exts);

// The client's checks on the answer to its upgrade request, in order: status 101, Connection,
// Upgrade, Sec-WebSocket-Accept, no subprotocol, no extension.
base::Error CheckUpgradeResponse(const ResponseHead& resp, std::string_view key);

// Server side. Checks an upgrade request, writes the 101 answer (with extra_header added) and
// returns the connection; `buffered` holds bytes that were read after the request head. A
// request that is no valid upgrade is answered with an HTTP error and fails.
base::Result<WebSocket> AcceptUpgrade(std::unique_ptr<net::Conn> conn, const RequestHead& req,
                                      std::string buffered, const base::HeaderMap& extra_header = {});

// Writes a complete plain answer (for refusals): the head with Content-Length, then the body.
base::Error WriteResponse(net::Conn& c, int status, base::HeaderMap header, std::string_view body);

}  // namespace ironwharf::transport::ws
