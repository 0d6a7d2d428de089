// Throughput of the wire transport (WebSocket byte stream + multiplexer) on loopback, as a
// ratio to a plain TCP copy of the same bytes, and the memory that an idle stream holds.
//   bench_transport [MiB per run]
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/net/tcp.h"
#include "internal/transport/http_head.h"
#include "internal/transport/mux_session.h"
#include "internal/transport/ws_conn.h"
#include "internal/transport/ws_dial.h"
#include "internal/transport/ws_handshake.h"

namespace iw = ironwharf;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Size of each write and of the read buffer; the last write of a run is shorter, for example a
// total of 300 KiB gives 256 KiB and then 44 KiB.
constexpr size_t kChunk = 256 * 1024;

// Any failure prints the step and the error text and ends the program with status 1, so no figure
// is printed from a broken run.
[[noreturn]] void Die(const std::string& what, const iw::base::Error& e) {
  std::fprintf(stderr, "bench_transport: %s: %s\n", what.c_str(), e.Text().c_str());
  std::exit(1);
}

// Unwraps a Result by moving the value out, or dies naming the step.
template <class T>
T Must(iw::base::Result<T> r, const std::string& what) {
  if (!r) Die(what, r.error());
  return std::move(*r);
}

// Writes `total` bytes to w in chunks while r reads them; seconds taken.
double Copy(iw::net::Conn& w, iw::net::Conn& r, size_t total) {
  std::string chunk(kChunk, 'x');
  auto start = Clock::now();
  // The writer runs on its own thread while this thread reads. Writing everything first on one
  // thread would block as soon as the socket buffers filled, with nothing draining them.
  std::jthread writer([&] {
    for (size_t done = 0; done < total; done += kChunk) {
      // min(kChunk, total - done) trims the final chunk; a total of 0 writes nothing.
      if (auto n = w.Write(std::string_view(chunk).substr(0, std::min(kChunk, total - done))); !n) Die("write", n.error());
    }
  });
  std::vector<std::byte> buf(kChunk);
  for (size_t got = 0; got < total;) {
    auto n = r.Read(buf);
    if (!n) Die("read", n.error());
    got += *n;
  }
  // Joining before reading the clock makes the time cover the writer's finish as well as the last
  // byte read.
  writer.join();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Baseline: a new loopback connection on each call. The dial completes before Accept because the
// listen backlog holds the connection.
double RawTcp(size_t total) {
  auto ln = Must(iw::net::ListenTCP("127.0.0.1:0"), "listen");
  auto c = Must(iw::net::DialTCP(ln->Address().text, iw::base::Stop()), "dial");
  auto s = Must(ln->Accept(), "accept");
  return Copy(*c, *s, total);
}

// The two ends of one multiplexed session over a WebSocket, reused by every round.
struct Pair {
  std::unique_ptr<iw::transport::mux::Session> agent, server;
};

Pair Connect() {
  auto ln = Must(iw::net::ListenTCP("127.0.0.1:0"), "listen");
  Pair p;
  // The thread plays the server: it reads the HTTP request head, where buffered keeps any bytes
  // read past the head, then upgrades and starts the server session.
  std::jthread accept([&] {
    auto raw = Must(ln->Accept(), "accept");
    std::string buffered;
    auto req = Must(iw::transport::ReadRequestHead(*raw, buffered), "request");
    auto ws = Must(iw::transport::ws::AcceptUpgrade(std::move(raw), req, buffered), "upgrade");
    p.server = Must(iw::transport::mux::Session::Server(iw::transport::NetConn(iw::base::Stop(), std::move(ws)),
                                                        iw::transport::DefaultMuxSettings()),
                    "server session");
  });
  // Dial waits for the upgrade answer, which needs the accept thread already running.
  auto ws = Must(iw::transport::ws::Dial(iw::base::Stop(), "ws://" + ln->Address().text + "/_ironwharf/agent", {}), "dial");
  p.agent = Must(iw::transport::mux::Session::Client(iw::transport::NetConn(iw::base::Stop(), std::move(ws)),
                                                     iw::transport::MuxConfig(iw::base::Logger())),
                 "agent session");
  // Joining makes sure p.server is set before p is returned; the lambda captured p by reference.
  accept.join();
  return p;
}

// Agent to server (the agent's answers to visitors: masked frames) over `streams` streams.
double Mux(Pair& p, int streams, size_t total) {
  // Streams are opened and accepted before the clock starts, so setup is not timed.
  std::vector<std::unique_ptr<iw::transport::mux::Stream>> out, in;
  for (int i = 0; i < streams; ++i) {
    out.push_back(Must(p.agent->Open(), "open"));
    in.push_back(Must(p.server->Accept(), "accept"));
  }
  // Each stream carries total / streams bytes, for example 256 MiB / 16 = 16 MiB. A remainder is
  // dropped, while rate() still divides the full total.
  size_t each = total / streams;
  auto start = Clock::now();
  std::vector<std::jthread> workers;
  for (int i = 0; i < streams; ++i) {
    // One writer and one reader thread per stream, 32 threads for 16 streams, all running at the
    // same time.
    workers.emplace_back([&, i] {
      std::string chunk(kChunk, 'y');
      for (size_t done = 0; done < each; done += kChunk) {
        auto n = out[i]->Write(std::string_view(chunk).substr(0, std::min(kChunk, each - done)));
        if (!n) Die("stream write", n.error());
      }
    });
    workers.emplace_back([&, i] {
      std::vector<std::byte> buf(kChunk);
      for (size_t got = 0; got < each;) {
        auto n = in[i]->Read(buf);
        if (!n) Die("stream read", n.error());
        got += *n;
      }
    });
  }
  // Clearing the vector joins every jthread, so the clock stops only after the last worker
  // finishes.
  workers.clear();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Server to agent (visitor requests: unmasked frames) on one stream.
double MuxDown(Pair& p, size_t total) {
  // Opens a new stream in the other direction on each call; both ends are destroyed when the
  // function returns.
  auto out = Must(p.server->Open(), "open");
  auto in = Must(p.agent->Accept(), "accept");
  return Copy(*out, *in, total);
}

size_t HeapInUse() {
  // uordblks counts bytes in allocated heap chunks and hblkhd counts bytes in mmapped blocks, so
  // their sum is the live allocation.
  struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

}  // namespace

int main(int argc, char** argv) {
  // strtoul turns text that is not a number into 0, which makes total 0. The shift converts MiB to
  // bytes: 256 << 20 = 268435456.
  size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  size_t total = mib << 20;
  // The rounds interleave the measurements so that a busy machine disturbs all of them alike;
  // each figure is the best of its rounds.
  constexpr int kRounds = 5;
  // Only RawTcp makes a new connection each round; the mux figures reuse this one session.
  Pair p = Connect();
  // Starting at 1e9 seconds lets the first round's time win each min.
  double raw = 1e9, one = 1e9, sixteen = 1e9, down = 1e9;
  for (int i = 0; i < kRounds; ++i) {
    raw = std::min(raw, RawTcp(total));
    one = std::min(one, Mux(p, 1, total));
    sixteen = std::min(sixteen, Mux(p, 16, total));
    down = std::min(down, MuxDown(p, total));
  }

  // MiB per second; 256 MiB in 0.5 s gives 512. raw / one equals rate(one) / rate(raw), so a value
  // below 1 means the mux is slower than TCP.
  auto rate = [&](double secs) { return static_cast<double>(total) / secs / (1 << 20); };
  fmt::print("bytes per run:              {} MiB (best of {} interleaved rounds)\n", mib, kRounds);
  fmt::print("raw TCP loopback:           {:8.0f} MiB/s\n", rate(raw));
  fmt::print("1 stream, agent->server:    {:8.0f} MiB/s  ratio to TCP {:.2f}\n", rate(one), raw / one);
  fmt::print("16 streams, agent->server:  {:8.0f} MiB/s  ratio to TCP {:.2f}, to 1 stream {:.2f}\n", rate(sixteen),
             raw / sixteen, one / sixteen);
  fmt::print("1 stream, server->agent:    {:8.0f} MiB/s  ratio to TCP {:.2f}\n", rate(down), raw / down);

  // Idle streams: opened by the server, accepted by the agent, nothing buffered.
  constexpr int kIdle = 2000;
  // Reserving before the baseline reading keeps vector growth out of the per-stream figure.
  std::vector<std::unique_ptr<iw::transport::mux::Stream>> agent_side, server_side;
  agent_side.reserve(kIdle);
  server_side.reserve(kIdle);
  // Returns free heap memory to the system before the baseline is read.
  malloc_trim(0);
  size_t before = HeapInUse();
  for (int i = 0; i < kIdle; ++i) {
    server_side.push_back(Must(p.server->Open(), "open"));
    agent_side.push_back(Must(p.agent->Accept(), "accept"));
  }
  std::this_thread::sleep_for(100ms);  // let the ACKs settle
  size_t after = HeapInUse();
  // Both sessions live in this process, so the growth covers both ends; 4,000,000 bytes over 2000
  // pairs gives 2000 per pair, about 1000 per end.
  double per_pair = static_cast<double>(after - before) / kIdle;
  fmt::print("idle stream, both ends:     {:8.0f} bytes ({} streams; one end about {:.0f} bytes)\n", per_pair, kIdle,
             per_pair / 2);
  // The streams are destroyed before their sessions close.
  agent_side.clear();
  server_side.clear();
  p.agent->Close();
  p.server->Close();
  return 0;
}
