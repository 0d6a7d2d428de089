// bench_e2e_service: the local service of the end-to-end benchmark and fault tests. Prints
// "listening on HOST:PORT" as its first line and serves until interrupted or terminated:
//   GET  /small                  "hello, world\n"
//   GET  /big?size=N             N bytes (default 256 MiB) written in 256 KiB pieces
//   GET  /blob?seed=S&size=N     the body that FillBody gives for S, N bytes
//   POST /upload                 reads the whole body; answers "received N\n"
//   GET  /stats                  "big_sent N\n": the bytes of /big answers written so far
//   bench_e2e_service [--addr HOST:PORT]     (default 127.0.0.1:0)
#include <atomic>
#include <charconv>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "bench/e2e_body.h"
#include "internal/base/os.h"
#include "internal/base/stop.h"
#include "internal/net/server.h"
#include "internal/net/tcp.h"

namespace iw = ironwharf;

namespace {

constexpr uint64_t kDefaultBig = 256ULL << 20;
constexpr size_t kPiece = 256 * 1024;

uint64_t QueryNumber(iw::net::Request& r, std::string_view key, uint64_t fallback) {
  auto params = r.url.params();
  auto it = params.find(key);
  if (it == params.end() || !(*it).has_value) return fallback;
  std::string value = (*it).value;
  uint64_t n = 0;
  auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  return ec == std::errc() && p == value.data() + value.size() ? n : fallback;
}

std::atomic<uint64_t> big_sent{0};

void Serve(iw::net::ResponseWriter& w, iw::net::Request& r) {
  static const std::string block = iw::bench::MakeBody(0, 1 << 20);
  const std::string path = r.url.path();
  if (path == "/small") {
    w.Header().Set("Content-Type", "text/plain");
    (void)w.Write("hello, world\n");
  } else if (path == "/big") {
    uint64_t size = QueryNumber(r, "size", kDefaultBig);
    w.Header().Set("Content-Type", "application/octet-stream");
    w.Header().Set("Content-Length", std::to_string(size));
    for (uint64_t sent = 0; sent < size;) {
      size_t off = sent % block.size();
      size_t n = static_cast<size_t>(std::min<uint64_t>({kPiece, size - sent, block.size() - off}));
      if (!w.Write(std::string_view(block).substr(off, n))) return;
      sent += n;
      big_sent.fetch_add(n, std::memory_order_relaxed);
    }
  } else if (path == "/blob") {
    std::string body = iw::bench::MakeBody(QueryNumber(r, "seed", 0), QueryNumber(r, "size", 0));
    w.Header().Set("Content-Type", "application/octet-stream");
    w.Header().Set("Content-Length", std::to_string(body.size()));
    (void)w.Write(body);
  } else if (path == "/upload" && r.method == "POST") {
    std::vector<std::byte> buf(kPiece);
    uint64_t total = 0;
    for (;;) {
      auto n = r.body->Read(buf);
      if (!n) break;
      total += *n;
    }
    w.Header().Set("Content-Type", "text/plain");
    (void)w.Write("received " + std::to_string(total) + "\n");
  } else if (path == "/stats") {
    w.Header().Set("Content-Type", "text/plain");
    (void)w.Write("big_sent " + std::to_string(big_sent.load()) + "\n");
  } else {
    iw::net::NotFound(w, r);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string addr = "127.0.0.1:0";
  if (argc == 3 && std::string_view(argv[1]) == "--addr") {
    addr = argv[2];
  } else if (argc != 1) {
    std::cerr << "usage: bench_e2e_service [--addr HOST:PORT]\n";
    return 2;
  }
  auto ln = iw::net::ListenTCP(addr);
  if (!ln) {
    std::cerr << "bench_e2e_service: " << ln.error().Text() << std::endl;
    return 1;
  }
  iw::base::Stop stop;
  iw::base::SignalGuard signals(stop);
  iw::net::Server server(Serve);
  std::cout << "listening on " << (*ln)->Address().text << std::endl;
  std::jthread serving([&] { server.Serve(**ln); });
  stop.Wait();
  server.Close();
  return 0;
}
