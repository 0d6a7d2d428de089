// bench_e2e: measures the same local service directly and through a running tunnel, and the
// tunnel agent's memory and CPU, and prints one table. bench/e2e starts the processes and
// calls it; by hand:
//   bench_e2e --direct ADDR --tunnel ADDR --host HOST --agent PID [--seconds S] [--budget BYTES]
//             [--phases transfer,load,latency,many]      (default all; fewer for profiling)
//             [--service PID --server PID]   (adds the CPU time per request of every process)
// ADDR is host:port; HOST is the Host field that reaches the tunnel at the tunnel server. The
// table's last rows give the same measures through two bare TCP relays (bench/relay.h): the cost
// of the loopback hops alone, a bound for the tunnel on this machine.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/e2e_client.h"
#include "bench/proc_stats.h"
#include "bench/relay.h"

namespace iw = ironwharf;
using iw::bench::Client;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr uint64_t kBig = 256ULL << 20;
constexpr int kConnections = 64;
constexpr int kManyRequests = 10'000;
constexpr double kMiB = 1 << 20;

struct Target {
  std::string addr, host;
};

std::unique_ptr<Client> MustDial(const Target& t) {
  auto c = Client::Dial(t.addr, t.host);
  if (!c) {
    fmt::print(stderr, "bench_e2e: {}: {}\n", t.addr, c.error().Text());
    std::exit(1);
  }
  return std::move(*c);
}

// The agent's resident memory, sampled every 20 ms while it lives; the largest value seen.
class RssSampler {
 public:
  explicit RssSampler(int pid)
      : thread_([this, pid](std::stop_token st) {
          while (!st.stop_requested()) {
            int64_t rss = iw::bench::RssBytes(pid);
            int64_t seen = peak_.load();
            while (rss > seen && !peak_.compare_exchange_weak(seen, rss)) {
            }
            std::this_thread::sleep_for(20ms);
          }
        }) {}
  int64_t Peak() const { return peak_.load(); }

 private:
  std::atomic<int64_t> peak_{0};
  std::jthread thread_;
};

// MiB/s of one 256 MiB download or upload, or -1 on failure.
double Transfer(const Target& t, bool upload) {
  auto c = MustDial(t);
  auto t0 = Clock::now();
  auto a = upload ? c->Do("POST", "/upload", kBig) : c->Do("GET", "/big");
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!a || a->status != 200) return -1;
  if (upload ? a->head.empty() : a->length != kBig) return -1;
  return kBig / kMiB / secs;
}

// The processes whose CPU time a load run splits per request: this one (the load generator and,
// for the relayed runs, the relays), the local service, the tunnel server and the agent. A pid
// of 0 is a process that was not named.
enum Proc { kSelf, kService, kServer, kAgent, kProcs };
constexpr const char* kProcNames[kProcs] = {"load generator (+ relays)", "local service", "tunnel server", "agent"};

struct CpuTimes {
  double s[kProcs] = {};
};

CpuTimes ReadCpu(const int (&pids)[kProcs]) {
  CpuTimes t;
  for (int i = 0; i < kProcs; ++i) t.s[i] = pids[i] > 0 ? iw::bench::CpuSeconds(pids[i]) : 0;
  return t;
}

struct Load {
  double rps = 0;
  int64_t failures = 0;
  int64_t requests = 0;
  double secs = 0;
  double cpu[kProcs] = {};  // CPU seconds each process spent during the run

  void AddCpu(const CpuTimes& from, const CpuTimes& to) {
    for (int p = 0; p < kProcs; ++p) cpu[p] += to.s[p] - from.s[p];
  }
  void Add(const Load& o) {
    requests += o.requests;
    secs += o.secs;
    for (int p = 0; p < kProcs; ++p) cpu[p] += o.cpu[p];
  }
};

Load RunLoad(const Target& t, double seconds, const int (&pids)[kProcs]) {
  std::atomic<int64_t> done{0}, failed{0};
  CpuTimes cpu0 = ReadCpu(pids);
  auto start = Clock::now();
  auto deadline = start + std::chrono::duration<double>(seconds);
  {
    std::vector<std::jthread> workers;
    for (int i = 0; i < kConnections; ++i) {
      workers.emplace_back([&] {
        auto c = Client::Dial(t.addr, t.host);
        if (!c) {
          failed++;
          return;
        }
        while (Clock::now() < deadline) {
          auto a = (*c)->Do("GET", "/small");
          if (!a || a->status != 200) {
            failed++;
            return;
          }
          done.fetch_add(1, std::memory_order_relaxed);
        }
      });
    }
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  Load l{static_cast<double>(done) / secs, failed, done, secs};
  l.AddCpu(cpu0, ReadCpu(pids));
  return l;
}

void SampleLatency(Client& c, double seconds, std::vector<double>& samples) {
  auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < deadline) {
    auto t0 = Clock::now();
    auto a = c.Do("GET", "/small");
    if (!a || a->status != 200) return;
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  size_t k = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
  return v[k];
}

// kManyRequests requests through the tunnel over 8 connections, each with a 64 KiB body that
// the inspector keeps a copy of; false when any fails.
bool ManyRequests(const Target& t) {
  std::atomic<int> next{0}, failed{0};
  {
    std::vector<std::jthread> workers;
    for (int i = 0; i < 8; ++i) {
      workers.emplace_back([&] {
        auto c = Client::Dial(t.addr, t.host);
        if (!c) {
          failed++;
          return;
        }
        while (next.fetch_add(1) < kManyRequests) {
          auto a = (next.load() % 2) ? (*c)->Do("GET", "/big?size=65536") : (*c)->Do("POST", "/upload", 65536);
          if (!a || a->status != 200) {
            failed++;
            return;
          }
        }
      });
    }
  }
  return failed == 0;
}

// CPU time per request of each process over some runs (direct, tunnel, relayed); returns the
// sum over all processes for each.
std::array<double, 3> PrintCpuTable(std::string_view title, const Load (&sum)[3]) {
  auto per = [&](int k, int p) { return sum[k].requests > 0 ? sum[k].cpu[p] / sum[k].requests * 1e6 : 0; };
  fmt::print("\n{:<36} {:>10} {:>10} {:>10}\n", title, "direct", "tunnel", "relayed");
  std::array<double, 3> all{};
  for (int p = 0; p < kProcs; ++p) {
    fmt::print("{:<36} {:>10.1f} {:>10.1f} {:>10.1f}\n", kProcNames[p], per(0, p), per(1, p), per(2, p));
    for (int k = 0; k < 3; ++k) all[k] += per(k, p);
  }
  fmt::print("{:<36} {:>10.1f} {:>10.1f} {:>10.1f}\n", "all processes", all[0], all[1], all[2]);
  return all;
}

// The load runs' CPU split. Where the runs keep every CPU busy, requests per second are the CPUs
// divided by the CPU per request of all processes together, so the ratio of those sums is the
// ratio this machine allows.
void PrintLoadCpu(const Load (&sum)[3]) {
  auto all = PrintCpuTable("CPU per request under load, us", sum);
  auto ratio = [&](int k) { return fmt::format("x{:.2f}", all[k] > 0 ? all[0] / all[k] : 0); };
  fmt::print("{:<36} {:>10} {:>10} {:>10}\n", "requests/s ratio the CPU allows", "", ratio(1), ratio(2));
  // How busy the CPUs were: near 1 means the runs were bound by CPU time.
  const long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
  std::string busy[3];
  for (int k = 0; k < 3; ++k) {
    double cpu = 0;
    for (int p = 0; p < kProcs; ++p) cpu += sum[k].cpu[p];
    busy[k] = fmt::format("{:.2f}", sum[k].secs > 0 && cpus > 0 ? cpu / (sum[k].secs * cpus) : 0);
  }
  fmt::print("{:<36} {:>10} {:>10} {:>10}\n", fmt::format("share of the {} CPUs in use", cpus), busy[0], busy[1],
             busy[2]);
}

// The latency runs' CPU split. One request at a time: a request's CPU time is spent in turn,
// so what the tunnel adds to the latency beyond its added CPU time is time spent waiting, with
// no process running, for threads to be woken.
void PrintLatencyCpu(const Load (&sum)[3], double added_median) {
  auto all = PrintCpuTable("CPU per request, one at a time, us", sum);
  fmt::print("{:<36} {:>10} {:>10} {:>10}\n", "  added CPU over direct", "", fmt::format("+{:.0f}", all[1] - all[0]),
             fmt::format("+{:.0f}", all[2] - all[0]));
  fmt::print("{:<36} {:>10} {:>10}\n", "  added median latency", "", fmt::format("+{:.0f}", added_median));
}

struct Row {
  std::string what;
  std::string direct, tunnel, result, aim;
  bool met;
};

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> args;
  for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
  if (!args.contains("--direct") || !args.contains("--tunnel") || !args.contains("--host") ||
      !args.contains("--agent")) {
    fmt::print(stderr,
               "usage: bench_e2e --direct ADDR --tunnel ADDR --host HOST --agent PID [--seconds S] "
               "[--budget BYTES] [--phases LIST] [--service PID --server PID]\n");
    return 2;
  }
  Target direct{args["--direct"], "127.0.0.1"};
  Target tunnel{args["--tunnel"], args["--host"]};
  int pid = std::stoi(args["--agent"]);
  // Optional: with the other processes named, the load phase splits its CPU time per request.
  const int pids[kProcs] = {static_cast<int>(::getpid()),
                            args.contains("--service") ? std::stoi(args["--service"]) : 0,
                            args.contains("--server") ? std::stoi(args["--server"]) : 0, pid};
  double seconds = args.contains("--seconds") ? std::stod(args["--seconds"]) : 5.0;
  int64_t budget = args.contains("--budget") ? std::stoll(args["--budget"]) : 64LL << 20;
  std::string phases = args.contains("--phases") ? args["--phases"] : "transfer,load,latency,many";
  auto want = [&](std::string_view p) {
    return ("," + phases + ",").find("," + std::string(p) + ",") != std::string::npos;
  };

  // The bound: two bare relays in front of the service, as many loopback hops as the tunnel.
  int service_port = std::stoi(direct.addr.substr(direct.addr.rfind(':') + 1));
  iw::bench::Relay inner(service_port);
  iw::bench::Relay outer(inner.Port());
  Target relayed{outer.Address(), "127.0.0.1"};
  std::vector<Row> bound;  // what the same measures give through the relays
  auto bound_row = [&](std::string what, double d, double r) {
    bound.push_back({std::move(what), fmt::format("{:.0f}", d), fmt::format("{:.0f}", r),
                     fmt::format("x{:.2f}", d > 0 ? r / d : 0), "", true});
  };

  std::vector<Row> rows;
  auto mib = [](int64_t b) { return fmt::format("{:.1f}", static_cast<double>(b) / kMiB); };
  bool failed = false;

  // Idle: the agent has connected and served nothing yet.
  int64_t idle_peak = iw::bench::PeakRssBytes(pid);
  int64_t threads0 = iw::bench::Threads(pid), fds0 = iw::bench::OpenFds(pid);
  RssSampler sampler(pid);

  // Transfers, direct and tunnel taking turns so that a busy moment of the shared machine hits
  // both; the best of three each. CPU of the agent counted over its own transfers only.
  double cpu = 0;
  for (bool upload : {false, true}) {
    if (!want("transfer")) break;
    double best_direct = -1, best_tunnel = -1, best_relayed = -1;
    for (int i = 0; i < 3; ++i) {
      best_direct = std::max(best_direct, Transfer(direct, upload));
      double c0 = iw::bench::CpuSeconds(pid);
      best_tunnel = std::max(best_tunnel, Transfer(tunnel, upload));
      cpu += iw::bench::CpuSeconds(pid) - c0;
      best_relayed = std::max(best_relayed, Transfer(relayed, upload));
    }
    bound_row(upload ? "upload 256 MiB, MiB/s" : "download 256 MiB, MiB/s", best_direct, best_relayed);
    failed |= best_direct <= 0 || best_tunnel <= 0;
    double ratio = best_direct > 0 ? best_tunnel / best_direct : 0;
    rows.push_back({upload ? "upload 256 MiB, MiB/s" : "download 256 MiB, MiB/s", fmt::format("{:.0f}", best_direct),
                    fmt::format("{:.0f}", best_tunnel), fmt::format("x{:.2f}", ratio), ">= x0.50", ratio >= 0.5});
  }
  double gib_moved = 6.0 * kBig / (1 << 30);
  double cpu_per_gib = cpu / gib_moved;

  Load best_direct, best_tunnel, best_relayed;
  Load sum[3];  // direct, tunnel, relayed: every load run added up, for the CPU split
  for (int i = 0; i < 2 && want("load"); ++i) {
    Load d = RunLoad(direct, seconds / 2, pids), t = RunLoad(tunnel, seconds / 2, pids),
         r = RunLoad(relayed, seconds / 2, pids);
    if (d.rps > best_direct.rps) best_direct = d;
    if (t.rps > best_tunnel.rps) best_tunnel = t;
    if (r.rps > best_relayed.rps) best_relayed = r;
    failed |= d.failures > 0 || t.failures > 0;
    sum[0].Add(d);
    sum[1].Add(t);
    sum[2].Add(r);
  }
  double rps_ratio = best_direct.rps > 0 ? best_tunnel.rps / best_direct.rps : 0;
  rows.push_back({fmt::format("requests/s, {} kept-alive conns", kConnections), fmt::format("{:.0f}", best_direct.rps),
                  fmt::format("{:.0f}", best_tunnel.rps), fmt::format("x{:.2f}", rps_ratio), ">= x0.35",
                  rps_ratio >= 0.35});
  if (want("load")) {
    bound_row(fmt::format("requests/s, {} kept-alive conns", kConnections), best_direct.rps, best_relayed.rps);
  }

  Load lat_sum[3];  // direct, tunnel, relayed: the latency runs' requests and CPU time
  double lat_added = 0;
  if (want("latency")) {
    auto cd = MustDial(direct), ct = MustDial(tunnel), cr = MustDial(relayed);
    std::vector<double> sd, st, sr;
    auto sample = [&](Client& c, std::vector<double>& v, Load& sum) {
      size_t before = v.size();
      CpuTimes c0 = ReadCpu(pids);
      SampleLatency(c, seconds / 20, v);
      CpuTimes c1 = ReadCpu(pids);
      sum.requests += static_cast<int64_t>(v.size() - before);
      sum.AddCpu(c0, c1);
    };
    for (int i = 0; i < 10; ++i) {
      sample(*cd, sd, lat_sum[0]);
      sample(*ct, st, lat_sum[1]);
      sample(*cr, sr, lat_sum[2]);
    }
    double d50 = Percentile(sd, 0.5), t50 = Percentile(st, 0.5);
    lat_added = t50 - d50;
    double d99 = Percentile(sd, 0.99), t99 = Percentile(st, 0.99);
    failed |= sd.empty() || st.empty();
    rows.push_back({"latency median, us", fmt::format("{:.0f}", d50), fmt::format("{:.0f}", t50),
                    fmt::format("+{:.0f}", t50 - d50), "<= +150", t50 - d50 <= 150});
    rows.push_back({"latency 99th percentile, us", fmt::format("{:.0f}", d99), fmt::format("{:.0f}", t99),
                    fmt::format("+{:.0f}", t99 - d99), "", true});
    double r50 = Percentile(sr, 0.5);
    bound.push_back({"latency median, us", fmt::format("{:.0f}", d50), fmt::format("{:.0f}", r50),
                     fmt::format("+{:.0f}", r50 - d50), "", true});
  }
  int64_t load_peak = sampler.Peak();

  auto many_start = Clock::now();
  bool many_ok = !want("many") || ManyRequests(tunnel);
  double many_secs = std::chrono::duration<double>(Clock::now() - many_start).count();
  failed |= !many_ok;
  std::this_thread::sleep_for(1s);
  int64_t after_many = iw::bench::RssBytes(pid);
  int64_t peak_all = std::max(sampler.Peak(), iw::bench::PeakRssBytes(pid));

  rows.push_back({"agent RSS idle (peak), MiB", "", mib(idle_peak), mib(idle_peak), "<= 12", idle_peak <= (12 << 20)});
  rows.push_back({"agent RSS peak under load, MiB", "", mib(load_peak), mib(load_peak), "", true});
  rows.push_back({fmt::format("agent RSS after {} requests, MiB", kManyRequests), "", mib(after_many),
                  mib(after_many), fmt::format("<= {}", mib(budget + (32 << 20))), after_many <= budget + (32 << 20)});
  if (want("many")) {
    rows.push_back({fmt::format("{} requests of 64 KiB bodies, req/s", kManyRequests), "",
                    fmt::format("{:.0f}", kManyRequests / many_secs), "", "", true});
  }
  rows.push_back({"agent RSS peak over the run, MiB", "", mib(peak_all), mib(peak_all), "", true});
  rows.push_back({"agent CPU s per GiB moved", "", fmt::format("{:.2f}", cpu_per_gib), fmt::format("{:.2f}", cpu_per_gib),
                  "", true});
  rows.push_back({"agent threads / fds, start -> end", "",
                  fmt::format("{}/{} -> {}/{}", threads0, fds0, iw::bench::Threads(pid), iw::bench::OpenFds(pid)), "",
                  "", true});

  if (!bound.empty()) {
    // The bound's rows: the relays' figure stands in the tunnel column.
    rows.push_back({"bound: 2 bare TCP relays instead", "", "(relayed)", "", "", true});
    for (auto& r : bound) rows.push_back({"  " + r.what, r.direct, r.tunnel, r.result, "", true});
  }
  fmt::print("{:<36} {:>10} {:>16} {:>10} {:>10}  {}\n", "measure", "direct", "tunnel", "result", "aim", "met");
  for (const auto& r : rows) {
    fmt::print("{:<36} {:>10} {:>16} {:>10} {:>10}  {}\n", r.what, r.direct, r.tunnel, r.result, r.aim,
               r.aim.empty() ? "" : (r.met ? "yes" : "NO"));
  }
  if (pids[kService] > 0 && pids[kServer] > 0) {
    if (want("load")) PrintLoadCpu(sum);
    if (want("latency")) PrintLatencyCpu(lat_sum, lat_added);
  }
  if (failed) fmt::print("some requests failed (see above: a value of -1 or a failed phase)\n");
  if (!many_ok) fmt::print("the {} requests did not all succeed\n", kManyRequests);
  return failed ? 1 : 0;
}
