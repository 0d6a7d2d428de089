// A small HTTP/1.1 client on one kept-alive TCP connection for the end-to-end runs: requests
// with a Host field of our choice (the tunnel's name at the stand-in server), bodies framed by
// Content-Length or chunked, downloads that are counted rather than kept, uploads made on the fly.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/net/conn.h"

namespace ironwharf::bench {

struct Answer {
  int status = 0;
  std::string head;     // status line and header fields, as received
  std::string body;     // kept only when asked
  uint64_t length = 0;  // body bytes received
};

class Client {
 public:
  // Connects to addr ("127.0.0.1:8080"); host is the Host field of every request.
  static base::Result<std::unique_ptr<Client>> Dial(const std::string& addr, std::string host);

  // Sends a request with an optional body of body_size bytes (taken from FillBody with seed 0)
  // and reads the whole answer. keep_body keeps the body in Answer::body.
  base::Result<Answer> Do(std::string_view method, std::string_view target, uint64_t body_size = 0,
                          bool keep_body = false);
  // Sends a GET and reads only the head; the body is left for ReadSome.
  base::Result<Answer> StartGet(std::string_view target);
  // Reads what has arrived of a body started by StartGet (at least one byte, or an error).
  base::Result<size_t> ReadSome();

  net::Conn& conn() { return *conn_; }

 private:
  base::Result<Answer> ReadHead();
  base::Error ReadBody(Answer& a, bool keep_body);
  base::Error Fill();  // reads more into buf_

  std::unique_ptr<net::Conn> conn_;
  std::string host_;
  std::vector<std::byte> scratch_;
  std::string buf_;  // bytes read but not yet consumed
};

}  // namespace ironwharf::bench
