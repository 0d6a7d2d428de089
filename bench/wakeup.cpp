// What it costs to wake a sleeping thread on this machine: two threads hand a turn back and
// forth (through the stream's wake counter, then through a loopback TCP connection), once with
// both on one CPU and once on two. The one-CPU run is the baseline; the ratio shows how much a
// wake-up that must reach another (idle) CPU costs on top.
//   bench_wakeup [round-trips]        (default 20000)
#include <pthread.h>
#include <sched.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "internal/base/wake.h"
#include "internal/base/stop.h"
#include "internal/net/tcp.h"

namespace iw = ironwharf;

namespace {

void PinTo(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// Microseconds per round trip (two wake-ups) of a turn passed through a wake counter.
double WakeRoundTrip(int rounds, int cpu_a, int cpu_b) {
  std::mutex mu;
  iw::base::Wake wake;
  int turn = 0;  // even: a's turn, odd: b's
  auto player = [&](int cpu, int parity) {
    PinTo(cpu);
    for (int i = 0; i < rounds; ++i) {
      std::unique_lock lock(mu);
      while (turn % 2 != parity) wake.Wait(lock);
      ++turn;
      lock.unlock();
      wake.NotifyAll();
    }
  };
  auto start = std::chrono::steady_clock::now();
  std::thread b(player, cpu_b, 1);
  player(cpu_a, 0);
  b.join();
  std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
  return took.count() / rounds;
}

// Microseconds per round trip of one byte over a loopback TCP connection.
double TcpRoundTrip(int rounds, int cpu_a, int cpu_b) {
  auto listener = iw::net::ListenTCP("127.0.0.1:0");
  if (!listener) {
    std::fprintf(stderr, "listen: %s\n", listener.error().Text().c_str());
    std::exit(1);
  }
  std::string addr = (*listener)->Address().text;
  std::thread echo([&] {
    PinTo(cpu_b);
    auto c = (*listener)->Accept();
    if (!c) return;
    std::byte b[1];
    for (int i = 0; i < rounds; ++i) {
      if (!(*c)->Read(b) || !(*c)->Write(std::span<const std::byte>(b, 1))) return;
    }
  });
  PinTo(cpu_a);
  iw::base::Stop stop;
  auto c = iw::net::DialTCP(addr, stop);
  if (!c) {
    std::fprintf(stderr, "dial: %s\n", c.error().Text().c_str());
    std::exit(1);
  }
  std::byte b[1] = {std::byte{1}};
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) {
    if (!(*c)->Write(std::span<const std::byte>(b, 1)) || !(*c)->Read(b)) break;
  }
  std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
  echo.join();
  return took.count() / rounds;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 20000;
  if (std::thread::hardware_concurrency() < 2) {
    std::printf("one CPU only: nothing to compare\n");
    return 0;
  }
  std::printf("%-36s %12s %12s %8s\n", "round trip (two wake-ups), us", "one CPU", "two CPUs", "ratio");
  double w1 = WakeRoundTrip(rounds, 0, 0), w2 = WakeRoundTrip(rounds, 0, 1);
  std::printf("%-36s %12.1f %12.1f %7.2fx\n", "threads, wake counter", w1, w2, w2 / w1);
  double t1 = TcpRoundTrip(rounds, 0, 0), t2 = TcpRoundTrip(rounds, 0, 1);
  std::printf("%-36s %12.1f %12.1f %7.2fx\n", "loopback TCP, one byte", t1, t2, t2 / t1);
  return 0;
}
