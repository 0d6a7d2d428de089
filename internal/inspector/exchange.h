// The records the inspector keeps and shows: one recorded request and its response
// (Exchange), a captured body, the list form of an exchange, and an open tunnel.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "internal/base/header.h"

namespace ironwharf::inspector {

// At most this many bytes of each body are kept (512 KiB); the rest is only counted.
inline constexpr int64_t kBodyCap = 512 * 1024;

// One captured body.
struct Body {
  std::optional<std::string> data;  // the first bytes, at most kBodyCap; absent when none were kept
  int64_t size = 0;                 // every byte that passed, kept or not
  bool truncated = false;           // fewer bytes were kept than passed

  friend bool operator==(const Body&, const Body&) = default;
};

// One recorded request and its response. Once stored, an Exchange is never changed: an update
// is a new Exchange that takes the old one's place.
struct Exchange {
  std::string id;          // 16 lowercase hex digits; the key in the store
  std::string tunnel;      // name of the tunnel the request came through
  std::string replay_of;   // for a request sent again: the id it repeats
  std::chrono::system_clock::time_point started;
  double duration_ms = 0;  // whole microseconds / 1000; 0 while in flight
  bool done = false;
  std::string method;
  std::string url;         // escaped path ("/" when empty), then "?" and the raw query if any
  std::string host;
  std::string proto;       // "HTTP/1.1"
  std::string remote;      // first X-Forwarded-For entry; empty when unknown
  bool upgraded = false;   // the request asked for a protocol upgrade
  std::optional<base::HeaderMap> request_header;
  Body request_body;
  int64_t status = 0;      // 0 while in flight
  std::optional<base::HeaderMap> response_header;  // absent until the status was sent
  Body response_body;
  std::string error;       // why the request failed; empty when it did not

  friend bool operator==(const Exchange&, const Exchange&) = default;
};

// The list form of an exchange.
struct Summary {
  std::string id;
  std::string tunnel;
  std::string replay_of;
  std::chrono::system_clock::time_point started;
  double duration_ms = 0;
  bool done = false;
  std::string method;
  std::string url;
  int64_t status = 0;
  bool upgraded = false;
  int64_t request_size = 0;  // size of the request body
  int64_t size = 0;          // size of the response body
  std::string content_type;  // first Content-Type value of the response, whole

  friend bool operator==(const Summary&, const Summary&) = default;
};

// One open tunnel as the inspector lists it.
struct Tunnel {
  std::string name;
  std::string url;       // the public URL the server assigned
  std::string upstream;  // the local service, as URL text
  bool is_protected = false;

  friend bool operator==(const Tunnel&, const Tunnel&) = default;
};

Summary MakeSummary(const Exchange& ex);

// What an exchange costs the store's byte budget: the kept bytes of both bodies plus a flat
// 2048 standing for the header fields and texts.
int64_t Weight(const Exchange& ex);

}  // namespace ironwharf::inspector
