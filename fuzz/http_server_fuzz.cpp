// Fuzz target: the HTTP/1.x server reading requests from a stream. The input is what a visitor
// sends on one connection; a trivial handler reads each request's body and answers. The server
// must end the connection by itself once the input ends, and everything it writes must be
// HTTP/1.1 answers.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "fuzz/memory_conn.h"
#include "internal/net/http.h"
#include "internal/net/server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ironwharf;
  if (size == 0) return 0;
  auto mem = std::make_unique<fuzz::MemoryConn>(std::string(reinterpret_cast<const char*>(data) + 1, size - 1),
                                                fuzz::PieceSize(data[0]));
  auto state = mem->State();
  fuzz::OneConnListener listener(std::move(mem));

  net::Server server([](net::ResponseWriter& w, net::Request& r) {
    auto body = net::ReadAll(*r.body, 1 << 20);
    w.Header().Set("Content-Type", "text/plain");
    if (!body) {
      net::WriteError(w, body.error().Text(), 400);
      return;
    }
    (void)w.Write(r.method + " " + r.target + " " + std::to_string(body->size()) + "\n");
  });
  server.max_header_bytes = 8 << 10;
  base::Error served = server.Serve(listener);
  IW_FUZZ_CHECK(served);  // Serve only returns with an error
  (void)server.Close();

  std::string out = state->Written();
  IW_FUZZ_CHECK(out.empty() || out.starts_with("HTTP/1.1 "));
  return 0;
}
