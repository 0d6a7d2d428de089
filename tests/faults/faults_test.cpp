// The agent as a program under faults, with real processes on loopback: the tunnel server dies
// and comes back, the local service dies in the middle of an answer, streams whose header never
// comes, and a visitor who stops reading. Bodies are checked byte for byte against their seed,
// and the agent must end up with no more threads or open files than before.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/e2e_body.h"
#include "bench/e2e_client.h"
#include "bench/proc_stats.h"
#include "internal/agent/hand_server_test.h"
#include "tests/faults/process.h"

namespace ironwharf::faults {
namespace {

using namespace std::chrono_literals;
using agent::testing::HandServer;
using bench::Client;
using Clock = std::chrono::steady_clock;

constexpr auto kStartPatience = 20s;
const std::string kToken = "faults-token-5b1c";
const std::string kBuild = IRONWHARF_BUILD_DIR;

// A temporary folder for the processes' output and the agent's settings file.
class AgentFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "iw-faults-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    procs_.clear();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Starts a process and keeps it until the test ends; null when it could not start.
  Process* Start(const std::vector<std::string>& argv, const std::string& name, std::vector<std::string> env = {}) {
    auto p = Process::Start(argv, dir_, name, env);
    if (!p) return nullptr;
    procs_.push_back(std::move(p));
    return procs_.back().get();
  }
  // The local service; sets service_addr_.
  Process* StartService() {
    Process* p = Start({kBuild + "/bench_e2e_service"}, "service");
    if (!p) return nullptr;
    auto addr = p->WaitLine("listening on ", kStartPatience);
    if (!addr) return nullptr;
    service_addr_ = *addr;
    return p;
  }
  Process* StartDevserver(int port, const std::string& name = "devserver") {
    Process* p = Start({kBuild + "/ironwharf-devserver", "--addr", "127.0.0.1:" + std::to_string(port), "--token",
                        kToken},
                       name);
    if (!p || !p->WaitLine("listening on ", kStartPatience)) return nullptr;
    return p;
  }
  // The agent, tunnelling to the local service; returns once it reports the tunnel.
  Process* StartAgent(const std::string& server_url) {
    Process* p = Start({kBuild + "/ironwharf", "http", service_addr_, "--server", server_url, "--token", kToken,
                        "--subdomain", "faults", "--inspect", "off"},
                       "agent", {"IRONWHARF_CONFIG=" + (dir_ / "config.json").string()});
    if (!p || !p->WaitLine("Forwarding", kStartPatience)) return nullptr;
    return p;
  }
  std::string Logs() const {
    std::string all;
    for (const auto& p : procs_) all += "--- " + std::to_string(p->pid()) + "\n" + p->Log();
    return all;
  }

  std::filesystem::path dir_;
  std::string service_addr_;
  std::vector<std::unique_ptr<Process>> procs_;
};

// Polls until pred holds or `patience` passes; gives the last value of pred.
template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds patience) {
  auto deadline = Clock::now() + patience;
  while (!pred()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

struct Tally {
  std::atomic<int> ok{0}, failed{0}, corrupt{0};
};

// One request for a seeded body: 200 with exactly the expected bytes counts as ok, 200 with
// other bytes as corrupt, anything else (no answer, a cut answer, an error page) as failed.
// The connection is dropped after anything but ok.
void Fetch(std::unique_ptr<Client>& c, const std::string& addr, const std::string& host, uint64_t seed,
           size_t size, Tally& t) {
  if (!c) {
    auto d = Client::Dial(addr, host);
    if (!d) {
      t.failed++;
      return;
    }
    c = std::move(*d);
  }
  c->conn().SetDeadline(Clock::now() + 10s);
  auto a = c->Do("GET", bench::BlobTarget(seed, size), 0, true);
  if (a && a->status == 200) {
    if (a->body == bench::MakeBody(seed, size)) {
      t.ok++;
      return;
    }
    t.corrupt++;
  } else {
    t.failed++;
  }
  c.reset();
}

// Visitors that fetch seeded bodies of several sizes over kept-alive connections until stopped.
class Visitors {
 public:
  Visitors(int n, std::string addr, std::string host, Tally& t, uint64_t first_seed) {
    for (int v = 0; v < n; ++v) {
      threads_.emplace_back([=, &t](std::stop_token st) {
        static constexpr size_t kSizes[] = {1, 1024, 65536, 300 * 1024, 1 << 20};
        std::unique_ptr<Client> c;
        for (uint64_t i = 0; !st.stop_requested(); ++i) {
          uint64_t seed = first_seed + static_cast<uint64_t>(v) * 1'000'000 + i;
          size_t before = static_cast<size_t>(t.failed.load());
          Fetch(c, addr, host, seed, kSizes[i % std::size(kSizes)], t);
          if (static_cast<size_t>(t.failed.load()) != before) std::this_thread::sleep_for(20ms);
        }
      });
    }
  }

 private:
  std::vector<std::jthread> threads_;
};

struct Resources {
  int64_t threads, fds;
};
Resources Measure(pid_t pid) { return {bench::Threads(pid), bench::OpenFds(pid)}; }

// The agent's threads and open files come back to where they were.
void ExpectNoGrowth(pid_t pid, Resources base) {
  Resources now{};
  bool back = Eventually(
      [&] {
        now = Measure(pid);
        return now.threads <= base.threads && now.fds <= base.fds;
      },
      15s);
  EXPECT_TRUE(back) << "threads " << base.threads << " -> " << now.threads << ", fds " << base.fds << " -> "
                    << now.fds;
}

TEST_F(AgentFaults, TunnelServerKilledAndRestartedWhileRequestsRun) {
  ASSERT_TRUE(StartService()) << Logs();
  int port = FreePort();
  Process* server = StartDevserver(port);
  ASSERT_TRUE(server) << Logs();
  std::string url = "http://127.0.0.1:" + std::to_string(port);
  Process* agent = StartAgent(url);
  ASSERT_TRUE(agent) << Logs();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  const std::string host = "faults.localhost:" + std::to_string(port);

  // The same traffic once without faults: every answer arrives whole. What the agent holds
  // after it is the yardstick for the end.
  {
    Tally warm;
    {
      Visitors v(4, addr, host, warm, 1);
      std::this_thread::sleep_for(1500ms);
    }
    EXPECT_GT(warm.ok, 0);
    EXPECT_EQ(warm.failed, 0);
    EXPECT_EQ(warm.corrupt, 0);
  }
  std::this_thread::sleep_for(500ms);
  Resources base = Measure(agent->pid());
  ASSERT_GT(base.threads, 0);

  Tally t;
  int ok_before_restart = 0;
  {
    Visitors v(4, addr, host, t, 1'000'000'000);
    std::this_thread::sleep_for(1s);
    server->Kill();
    std::this_thread::sleep_for(500ms);
    ok_before_restart = t.ok;
    server = StartDevserver(port, "devserver-2");
    ASSERT_TRUE(server) << Logs();
    // The agent comes back on its own, under the subdomain it had.
    bool back = Eventually([&] { return t.ok > ok_before_restart; }, 20s);
    ASSERT_TRUE(back) << Logs();
    std::this_thread::sleep_for(1500ms);
  }
  EXPECT_EQ(t.corrupt, 0);
  EXPECT_GT(ok_before_restart, 0);
  EXPECT_GT(t.failed, 0) << "the tunnel server's death went unnoticed";

  // Once back, every request succeeds.
  Tally after;
  std::unique_ptr<Client> c;
  for (uint64_t i = 0; i < 20; ++i) Fetch(c, addr, host, 7'000'000 + i, 64 * 1024 + i, after);
  EXPECT_EQ(after.ok, 20);
  c.reset();

  ExpectNoGrowth(agent->pid(), base);
  EXPECT_NE(agent->Log().find("reconnecting"), std::string::npos) << agent->Log();
}

TEST_F(AgentFaults, LocalServiceKilledInTheMiddleOfADownload) {
  Process* service = StartService();
  ASSERT_TRUE(service) << Logs();
  int port = FreePort();
  ASSERT_TRUE(StartDevserver(port)) << Logs();
  ASSERT_TRUE(StartAgent("http://127.0.0.1:" + std::to_string(port))) << Logs();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  const std::string host = "faults.localhost:" + std::to_string(port);

  auto c = Client::Dial(addr, host);
  ASSERT_TRUE(c);
  (*c)->conn().SetDeadline(Clock::now() + 20s);
  auto head = (*c)->StartGet("/big");
  ASSERT_TRUE(head) << head.error().Text();
  ASSERT_EQ(head->status, 200) << head->head;
  ASSERT_NE(head->head.find("Content-Length: 268435456"), std::string::npos) << head->head;
  uint64_t got = 0;
  while (got < (4 << 20)) {
    auto n = (*c)->ReadSome();
    ASSERT_TRUE(n) << n.error().Text();
    got += *n;
  }
  service->Kill();
  // The visitor's answer ends, short of its length.
  for (;;) {
    auto n = (*c)->ReadSome();
    if (!n) {
      EXPECT_FALSE(n.error().Is(base::Kind::Timeout)) << "the cut answer was never ended";
      break;
    }
    got += *n;
  }
  EXPECT_LT(got, 256ULL << 20);

  // The next visitor learns that the service is down.
  auto next = Client::Dial(addr, host);
  ASSERT_TRUE(next);
  (*next)->conn().SetDeadline(Clock::now() + 20s);
  auto a = (*next)->Do("GET", "/small", 0, true);
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(a->status, 502) << a->head;
  // A visitor that does not ask for HTML gets the page's plain text.
  EXPECT_EQ(a->body, "ironwharf: the local service behind this tunnel did not answer\n");
}

// Reads a stream until it ends; the reason it ended, or a Timeout error at the deadline.
base::Error ReadToEnd(net::Conn& s) {
  std::byte buf[4096];
  for (;;) {
    auto n = s.Read(buf);
    if (!n) return n.error();
  }
}

// One request on a fresh stream with a header: the status, or 0.
int Request(transport::mux::Session& mux, const std::string& target) {
  auto s = mux.Open();
  if (!s) return 0;
  (*s)->SetDeadline(Clock::now() + 10s);
  if (proto::WriteFrame(**s, proto::StreamHeader{"id-1"})) return 0;
  if (!(*s)->Write("GET " + target + " HTTP/1.1\r\nHost: faults.localhost\r\nConnection: close\r\n\r\n")) return 0;
  std::string answer;
  std::byte buf[4096];
  for (;;) {
    auto n = (*s)->Read(buf);
    if (!n) break;
    answer.append(reinterpret_cast<const char*>(buf), *n);
  }
  return answer.starts_with("HTTP/1.1 ") ? std::atoi(answer.c_str() + 9) : 0;
}

TEST_F(AgentFaults, StreamsWithoutAHeaderAreClosedAfterTenSecondsWhileOthersAreServed) {
  ASSERT_TRUE(StartService()) << Logs();
  HandServer server;
  Process* agent = StartAgent(server.URL());
  ASSERT_TRUE(agent) << Logs();
  auto* mux = server.WaitSession();
  ASSERT_NE(mux, nullptr);
  ASSERT_EQ(Request(*mux, "/small"), 200) << Logs();
  std::this_thread::sleep_for(300ms);
  Resources base = Measure(agent->pid());

  constexpr int kSilent = 200;
  auto opened = Clock::now();
  std::vector<std::unique_ptr<transport::mux::Stream>> silent;
  for (int i = 0; i < kSilent; ++i) {
    auto s = mux->Open();
    ASSERT_TRUE(s) << s.error().Text();
    // Half of them begin a header and never finish it; the others send nothing at all.
    if (i % 2) {
      ASSERT_TRUE((*s)->Write(std::string_view("\x00", 1)));
    }
    silent.push_back(std::move(*s));
  }
  // Meanwhile visitors with a header are served as usual.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(Request(*mux, "/small"), 200);
    std::this_thread::sleep_for(1s);
  }
  std::atomic<int> ended{0};
  std::atomic<int64_t> earliest_ms{INT64_MAX};
  {
    std::vector<std::jthread> readers;
    for (auto& s : silent) {
      readers.emplace_back([&, st = s.get()] {
        st->SetReadDeadline(opened + 20s);
        base::Error e = ReadToEnd(*st);
        if (e.Is(base::Kind::Timeout)) return;
        ended++;
        int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - opened).count();
        int64_t seen = earliest_ms.load();
        while (ms < seen && !earliest_ms.compare_exchange_weak(seen, ms)) {
        }
      });
    }
  }
  EXPECT_EQ(ended, kSilent) << "streams still open 20 s after they were opened";
  EXPECT_GE(earliest_ms, 9'500) << "a stream was closed before its ten seconds";
  EXPECT_EQ(Request(*mux, "/small"), 200);
  silent.clear();
  ExpectNoGrowth(agent->pid(), base);
}

TEST_F(AgentFaults, AVisitorWhoStopsReadingHoldsBackTheDownload) {
  ASSERT_TRUE(StartService()) << Logs();
  HandServer server;
  Process* agent = StartAgent(server.URL());
  ASSERT_TRUE(agent) << Logs();
  auto* mux = server.WaitSession();
  ASSERT_NE(mux, nullptr);
  ASSERT_EQ(Request(*mux, "/small"), 200) << Logs();

  auto big_sent = [&]() -> int64_t {
    auto c = Client::Dial(service_addr_, "127.0.0.1");
    if (!c) return -1;
    (*c)->conn().SetDeadline(Clock::now() + 10s);
    auto a = (*c)->Do("GET", "/stats", 0, true);
    return a && a->body.starts_with("big_sent ") ? std::stoll(a->body.substr(9)) : -1;
  };
  int64_t rss_before = bench::RssBytes(agent->pid());
  constexpr int64_t kSize = 64LL << 20;

  auto s = mux->Open();
  ASSERT_TRUE(s);
  (*s)->SetDeadline(Clock::now() + 30s);
  ASSERT_FALSE(proto::WriteFrame(**s, proto::StreamHeader{"id-1"}));
  ASSERT_TRUE((*s)->Write("GET /big?size=" + std::to_string(kSize) + " HTTP/1.1\r\nHost: faults.localhost\r\n\r\n"));
  std::byte buf[64 * 1024];
  auto first = (*s)->Read(buf);
  ASSERT_TRUE(first) << first.error().Text();
  int64_t got = static_cast<int64_t>(*first);

  // Not reading any more: what the service manages to send levels off far below the body.
  int64_t sent = -1, last = -2;
  bool level = Eventually(
      [&] {
        last = sent;
        std::this_thread::sleep_for(500ms);
        sent = big_sent();
        return sent >= 0 && sent == last;
      },
      15s);
  ASSERT_TRUE(level) << "the service kept sending: " << sent;
  // The stream's window (256 KiB) plus what the sockets between service and agent hold.
  EXPECT_LT(sent, 24LL << 20);
  int64_t growth = bench::RssBytes(agent->pid()) - rss_before;
  EXPECT_LT(growth, 8LL << 20) << "the agent grew by " << growth << " bytes while the service sent " << sent;

  // Reading again, the rest of the body arrives.
  while (got < kSize) {
    auto n = (*s)->Read(buf);
    ASSERT_TRUE(n) << n.error().Text() << " after " << got;
    got += static_cast<int64_t>(*n);
  }
  EXPECT_GE(got, kSize);
}

}  // namespace
}  // namespace ironwharf::faults
