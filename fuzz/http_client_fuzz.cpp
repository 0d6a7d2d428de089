// Fuzz target: the HTTP/1.x client transport reading what a local service answers. The input
// is what the service sends back on its connection; the transport sends two requests (the
// second on the kept-alive connection when the first allows it) and reads each answer's body
// to its end. Whatever the service sends, the transport must neither crash nor hang, and an
// answer it accepts must have a status it could have parsed.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/url/parse.hpp>

#include "fuzz/check.h"
#include "fuzz/memory_conn.h"
#include "internal/net/client.h"
#include "internal/net/http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ironwharf;
  if (size == 0) return 0;
  const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t piece = fuzz::PieceSize(data[0]);
  // The first byte also picks the methods: a HEAD answer has no body whatever its fields say.
  const bool head_first = data[0] & 0x80;

  net::TransportOptions opts;
  int dials = 0;
  opts.dial = [&](const std::string&, const std::string&,
                  const base::Stop&) -> base::Result<std::unique_ptr<net::Conn>> {
    ++dials;
    return std::unique_ptr<net::Conn>(std::make_unique<fuzz::MemoryConn>(input, piece));
  };
  {
    net::Transport transport(opts);
    for (const char* method : {head_first ? "HEAD" : "GET", "GET"}) {
      net::Request req;
      req.method = method;
      req.url = *boost::urls::parse_uri("http://service.test/x");
      auto res = transport.RoundTrip(req);
      if (!res) continue;
      IW_FUZZ_CHECK(res->status >= 100 && res->status <= 999);
      auto body = net::ReadAll(*res->body, 1 << 20);
      (void)body;
      if (res->upgraded) (void)res->upgraded->Close();
    }
  }
  // Each request dials at most twice (once more when a kept-alive connection fails).
  IW_FUZZ_CHECK(dials <= 4);
  return 0;
}
