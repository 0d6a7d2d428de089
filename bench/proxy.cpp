// The upstream proxy's cost against going straight to the same local service, measured in one
// run on loopback: requests per second over 32 kept-alive connections, the median time of one
// request on an otherwise idle connection, and the throughput of a 256 MiB download.
// Every phase is bounded in time and in count and the program ends by itself.
//   bench_proxy [seconds-per-phase [phases]]    phases: any of "load,latency,download" (default all)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/agent/records.h"
#include "internal/agent/upstream.h"
#include "internal/net/reverse_proxy.h"
#include "internal/net/server.h"
#include "internal/net/tcp.h"

namespace iw = ironwharf;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int64_t kDownloadBytes = 256LL << 20;
constexpr int kConnections = 32;
// Bounds each load phase by count as well as by time: RunLoad stops all workers once 2,000,000
// requests are done.
constexpr int64_t kMaxRequestsPerPhase = 2'000'000;

// A server on a loopback port of its own, serving until the object goes.
class Serving {
 public:
  // Listens on port 0, so the system picks a free port, and addr_ holds the chosen address. A
  // failed listen throws; otherwise the server runs on its own thread.
  explicit Serving(iw::net::Handler h) : server_(std::move(h)) {
    auto ln = iw::net::ListenTCP("127.0.0.1:0");
    if (!ln) throw std::runtime_error(ln.error().Text());
    ln_ = std::move(*ln);
    addr_ = ln_->Address().text;
    thread_ = std::jthread([this] { server_.Serve(*ln_); });
  }
  // Closes the server before joining its thread, so the serving thread is told to end before it is
  // waited for.
  ~Serving() {
    server_.Close();
    thread_.join();
  }
  const std::string& addr() const { return addr_; }

 private:
  iw::net::Server server_;
  std::unique_ptr<iw::net::Listener> ln_;
  std::string addr_;
  std::jthread thread_;
};

// One kept-alive connection that sends GETs and reads answers framed by Content-Length.
class Getter {
 public:
  explicit Getter(const std::string& addr) {
    auto c = iw::net::DialTCP(addr, iw::base::Stop(), 5s);
    if (!c) throw std::runtime_error(c.error().Text());
    conn_ = std::move(*c);
    buf_.resize(256 * 1024);
  }
  // The body's length, or -1 on failure.
  int64_t Get(std::string_view path) {
    // Every request carries the same Host field; the answer's body is only counted, never kept.
    std::string req = fmt::format("GET {} HTTP/1.1\r\nHost: bench.example\r\n\r\n", path);
    if (!conn_->Write(req)) return -1;
    head_.clear();
    size_t end;
    // Reads until the blank line that ends the head; any bytes read past it are already body.
    while ((end = head_.find("\r\n\r\n")) == std::string::npos) {
      auto n = conn_->Read(std::as_writable_bytes(std::span(buf_)));
      if (!n) return -1;
      head_.append(buf_.data(), *n);
    }
    size_t cl = head_.find("Content-Length: ");
    // Only a 200 answer with this exact field spelling counts; the 16 characters of
    // "Content-Length: " are skipped and stoll reads the number after them.
    if (cl == std::string::npos || !head_.starts_with("HTTP/1.1 200")) return -1;
    int64_t length = std::stoll(head_.substr(cl + 16));
    // Body bytes that came with the head: if the blank line starts at offset 100 and head_ holds
    // 300 bytes, 196 are already here.
    int64_t have = static_cast<int64_t>(head_.size() - (end + 4));
    while (have < length) {
      auto n = conn_->Read(std::as_writable_bytes(std::span(buf_)));
      if (!n) return -1;
      have += static_cast<int64_t>(*n);
    }
    return length;
  }

 private:
  std::unique_ptr<iw::net::Conn> conn_;
  std::string head_;
  std::vector<char> buf_;
};

struct Load {
  double rps = 0;
  int64_t requests = 0;
  int64_t failures = 0;
};

// Each of the 32 workers keeps one Getter and sends /small until the deadline passes or the shared
// count reaches the cap; a failure stops only that worker. The workers' scope joins them all
// before the elapsed time is taken.
Load RunLoad(const std::string& addr, std::chrono::duration<double> span) {
  std::atomic<int64_t> done{0}, failed{0};
  auto start = Clock::now();
  auto deadline = start + span;
  {
    std::vector<std::jthread> workers;
    for (int i = 0; i < kConnections; ++i) {
      workers.emplace_back([&] {
        Getter g(addr);
        while (Clock::now() < deadline && done.load(std::memory_order_relaxed) < kMaxRequestsPerPhase) {
          if (g.Get("/small") < 0) {
            failed++;
            return;
          }
          done.fetch_add(1, std::memory_order_relaxed);
        }
      });
    }
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  // Throughput is over the whole elapsed time, dialing included: 600,000 requests in 3 s give
  // 200,000 req/s.
  return {done / secs, done, failed};
}

// Times of single requests on an idle kept-alive connection, in microseconds, added to samples.
void SampleLatency(Getter& g, std::chrono::duration<double> span, std::vector<double>& samples) {
  auto deadline = Clock::now() + span;
  // At most 100,000 samples per call, so a call also ends by count on a fast machine.
  for (int i = 0; i < 100'000 && Clock::now() < deadline; ++i) {
    auto t0 = Clock::now();
    if (g.Get("/small") < 0) return;
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
}

// Returns the element at index size/2 (the third smallest of four samples), or -1 when there are
// none.
double Median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

// MiB per second for the whole download, or -1.
double Download(const std::string& addr) {
  Getter g(addr);
  auto t0 = Clock::now();
  int64_t n = g.Get("/big");
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  // Anything but the full 256 MiB counts as failure.
  if (n != kDownloadBytes) return -1;
  return static_cast<double>(n) / (1 << 20) / secs;
}

}  // namespace

int main(int argc, char** argv) {
  // Seconds per phase, at least 0.5 and 3 by default; an unparsable value becomes 0 and so 0.5.
  double phase = argc > 1 ? std::max(0.5, std::atof(argv[1])) : 3.0;
  std::string phases = argc > 2 ? argv[2] : "load,latency,download";
  // Wrapping both lists in commas makes a name match only a whole item, so "load" is not found
  // inside another name.
  auto want = [&](std::string_view p) { return ("," + phases + ",").find("," + std::string(p) + ",") != std::string::npos; };
  auto span = std::chrono::duration<double>(phase);

  static const std::string piece(256 * 1024, 'b');
  // /big answers with 1024 pieces of 256 KiB, exactly kDownloadBytes; every other path gets the
  // small text answer.
  Serving service([](iw::net::ResponseWriter& w, iw::net::Request& r) {
    if (r.url.path() == "/big") {
      w.Header().Set("Content-Length", std::to_string(kDownloadBytes));
      for (int64_t sent = 0; sent < kDownloadBytes; sent += static_cast<int64_t>(piece.size())) {
        if (!w.Write(piece)) return;
      }
      return;
    }
    w.Header().Set("Content-Type", "text/plain");
    (void)w.Write("hello, world\n");
  });

  // The proxy under test forwards to the service's address with rewrite_host set; the front server
  // passes each request to it through a statusWriter.
  iw::agent::Tunnel cfg;
  cfg.name = "bench";
  cfg.upstream = boost::urls::url("http://" + service.addr());
  iw::agent::tunnel t(cfg);
  t.rewrite_host = true;
  t.proxy = iw::agent::newUpstreamProxy(t, nullptr, nullptr);
  Serving front([&t](iw::net::ResponseWriter& w, iw::net::Request& r) {
    iw::agent::statusWriter sw(w);
    t.proxy->ServeHTTP(sw, r);
  });

  bool ok = true;
  if (want("load")) {
    Load direct = RunLoad(service.addr(), span);
    Load proxied = RunLoad(front.addr(), span);
    fmt::print("requests over {} kept-alive connections, {:.1f} s each:\n", kConnections, phase);
    fmt::print("  direct   {:>10.0f} req/s  ({} requests, {} failed)\n", direct.rps, direct.requests,
               direct.failures);
    fmt::print("  proxied  {:>10.0f} req/s  ({} requests, {} failed)\n", proxied.rps, proxied.requests,
               proxied.failures);
    fmt::print("  ratio    {:>10.2f}\n", direct.rps > 0 ? proxied.rps / direct.rps : 0);
    ok = ok && direct.failures == 0 && proxied.failures == 0;
  }
  // The machine is shared: direct and proxied take turns, so that a busy moment hits both.
  constexpr int kRounds = 5;
  if (want("latency")) {
    Getter gd(service.addr()), gp(front.addr());
    std::vector<double> direct, proxied;
    // Five alternating rounds, each a fifth of the phase: with 3 s per phase, ten runs of 0.6 s.
    for (int i = 0; i < kRounds; ++i) {
      SampleLatency(gd, span / kRounds, direct);
      SampleLatency(gp, span / kRounds, proxied);
    }
    double lat_direct = Median(direct), lat_proxied = Median(proxied);
    fmt::print("median time of one request on an idle connection ({} and {} samples):\n", direct.size(),
               proxied.size());
    fmt::print("  direct   {:>10.1f} us\n  proxied  {:>10.1f} us\n  added    {:>10.1f} us  (aim: <= 100)\n",
               lat_direct, lat_proxied, lat_proxied - lat_direct);
    // The phase fails only when a side got no sample; the 100 us aim is printed, not checked.
    ok = ok && lat_direct > 0 && lat_proxied > 0;
  }
  if (want("download")) {
    double best_direct = 0, best_proxied = 0;
    // Direct and proxied alternate, and the best of three is kept for each.
    for (int i = 0; i < 3; ++i) {
      best_direct = std::max(best_direct, Download(service.addr()));
      best_proxied = std::max(best_proxied, Download(front.addr()));
    }
    fmt::print("256 MiB download, best of 3 each:\n");
    fmt::print("  direct   {:>10.0f} MiB/s\n  proxied  {:>10.0f} MiB/s\n  ratio    {:>10.2f}  (aim: >= 0.6)\n",
               best_direct, best_proxied, best_direct > 0 ? best_proxied / best_direct : 0);
    ok = ok && best_direct > 0 && best_proxied > 0;
  }
  // Nonzero when any chosen phase failed.
  return ok ? 0 : 1;
}
