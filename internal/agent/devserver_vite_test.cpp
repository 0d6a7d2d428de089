// The host fallback against a real Vite dev server, installed from tests/vite's lockfile into the
// build tree by scripts/vite-fixture. Skipped, with the reason, when node or npm is missing or the
// install fails.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "internal/agent/devserver.h"
#include "internal/agent/front_test.h"
#include "internal/agent/upstream.h"
#include "internal/net/tcp.h"

namespace ironwharf::agent {
namespace {

using namespace std::chrono_literals;
using net::testing::RawClient;
using testing::Front;
using testing::MakeTunnel;
using testing::Notices;

// A free port on the loopback address, for the dev server to take.
std::string FreePort() {
  // Listening on port 0 lets the system pick a free port. The port is taken from after the last
  // colon of the bound address; "" means no listener could be made.
  auto ln = net::ListenTCP("127.0.0.1:0");
  if (!ln) return "";
  std::string a = (*ln)->Address().text;
  return a.substr(a.rfind(':') + 1);
}

// One Vite dev server in a process group of its own, ended with it.
class ViteServer {
 public:
  // Installs the fixture when needed and starts Vite; an empty `skip` means it runs.
  ViteServer() {
    std::string dir = std::string(IRONWHARF_BUILD_DIR) + "/vite-fixture";
    std::string script = std::string(IRONWHARF_SOURCE_DIR) + "/scripts/vite-fixture";
    // The script's output goes to the install log beside the fixture directory, which is the log a
    // skipped test points to.
    int rc = std::system((script + " " + dir + " >" + dir + ".install.log 2>&1").c_str());
    if (rc != 0) {
      // std::system returns a wait status. Exit code 3 means node and npm are missing; any other
      // failure, including death by signal (-1), is reported as a failed install.
      int code = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
      skip = code == 3 ? "node and npm are not installed"
                       : "the Vite fixture could not be installed (npm ci failed; see " + dir + ".install.log)";
      return;
    }
    port = FreePort();
    std::string log = dir + "/vite.log";
    pid_ = fork();
    // The child leads a process group of its own, so the destructor can signal Vite together with
    // anything it starts. Stdin comes from /dev/null and both output streams go to vite.log. A
    // failed chdir or exec ends the child with 127.
    if (pid_ == 0) {
      setpgid(0, 0);
      int devnull = open("/dev/null", O_RDONLY);
      int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(devnull, 0);
      dup2(out, 1);
      dup2(out, 2);
      if (chdir(dir.c_str()) != 0) _exit(127);
      execlp("node", "node", "node_modules/vite/bin/vite.js", "--host", "127.0.0.1", "--port", port.c_str(),
             "--strictPort", "--clearScreen", "false", static_cast<char*>(nullptr));
      _exit(127);
    }
    // The parent sets the same group too, so the group exists whichever process runs first.
    setpgid(pid_, pid_);
    // Ready once it answers its own name.
    for (int i = 0; i < 300; ++i) {
      if (Answers()) return;
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "Vite did not start; see " << log;
  }
  ~ViteServer() {
    if (pid_ > 0) {
      // SIGTERM goes to the whole group. Vite then gets up to 100 checks of 50 ms each (5 s)
      // before SIGKILL and a blocking wait.
      kill(-pid_, SIGTERM);
      int status = 0;
      for (int i = 0; i < 100 && waitpid(pid_, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(50ms);
      if (waitpid(pid_, &status, WNOHANG) == 0) {
        kill(-pid_, SIGKILL);
        waitpid(pid_, &status, 0);
      }
    }
  }
  std::string addr() const { return "127.0.0.1:" + port; }

  std::string skip;
  std::string port;

 private:
  // Vite is ready when a GET carrying its own address as Host gets an answer whose first bytes
  // start with "HTTP/1.1 200". Only the first read of up to 64 bytes is checked.
  bool Answers() {
    auto c = net::DialTCP(addr(), base::Stop(), 1s);
    if (!c) return false;
    (*c)->SetReadDeadline(base::Now() + 5s);
    if (!(*c)->Write("GET / HTTP/1.1\r\nHost: " + addr() + "\r\nConnection: close\r\n\r\n")) return false;
    char buf[64];
    auto n = (*c)->Read(std::as_writable_bytes(std::span(buf)));
    return n && std::string_view(buf, *n).starts_with("HTTP/1.1 200");
  }
  pid_t pid_ = -1;
};

TEST(ViteHostFallback, ConcurrentGetsAreServedAndTheNoticeIsRaisedOnce) {
  ViteServer vite;
  if (!vite.skip.empty()) GTEST_SKIP() << vite.skip;
  auto t = MakeTunnel(vite.addr(), false);
  Notices notices;
  t->proxy = newUpstreamProxy(*t, notices.Callback(), nullptr);
  Front front(*t);

  // All eight visitors connect first, then the latch releases their requests together, so several
  // refusals can arrive at once; the notice must still be raised only once. The threads join when
  // the inner block ends, before the results are read.
  constexpr int kVisitors = 8;
  std::vector<int> statuses(kVisitors);
  std::vector<std::string> bodies(kVisitors);
  {
    std::latch start(kVisitors);
    std::vector<std::jthread> visitors;
    for (int i = 0; i < kVisitors; ++i) {
      visitors.emplace_back([&, i] {
        RawClient v(front.addr());
        start.arrive_and_wait();
        v.Send("GET / HTTP/1.1\r\nHost: tunnel.example.net\r\nAccept: text/html\r\n\r\n");
        auto res = v.ReadResponse();
        statuses[i] = res.status;
        bodies[i] = res.body;
      });
    }
  }
  for (int i = 0; i < kVisitors; ++i) {
    EXPECT_EQ(statuses[i], 200) << "visitor " << i << ": " << bodies[i];
    EXPECT_NE(bodies[i].find("served by the vite fixture"), std::string::npos) << bodies[i];
  }
  EXPECT_TRUE(t->rewrite_host);
  EXPECT_EQ(notices.Hosts(), std::vector<std::string>{"tunnel.example.net"});
  auto served = front.Close();
  EXPECT_EQ(served.size(), static_cast<size_t>(kVisitors));
}

TEST(ViteHostFallback, ARefusedPostPassesOnceAndTheNextRequestsGoThrough) {
  ViteServer vite;
  if (!vite.skip.empty()) GTEST_SKIP() << vite.skip;
  auto t = MakeTunnel(vite.addr(), false);
  Notices notices;
  t->proxy = newUpstreamProxy(*t, notices.Callback(), nullptr);
  Front front(*t);
  RawClient v(front.addr());
  // Vite's refusal must reach the visitor whole, beyond the sniffed bytes. The tunnel switches
  // anyway, so the repeated POST is no longer a 403, the GET is served, and the notice count stays
  // at one.
  v.Send("POST / HTTP/1.1\r\nHost: tunnel.example.net\r\nContent-Length: 4\r\n\r\ndata");
  auto refused = v.ReadResponse();
  EXPECT_EQ(refused.status, 403);
  EXPECT_TRUE(refused.body.starts_with("Blocked request. This host (\"tunnel.example.net\") is not allowed."))
      << refused.body;
  // The whole refusal, not only what was sniffed.
  EXPECT_NE(refused.body.find("server.allowedHosts"), std::string::npos) << refused.body;
  EXPECT_TRUE(t->rewrite_host);
  EXPECT_EQ(notices.Hosts().size(), 1u);

  v.Send("POST / HTTP/1.1\r\nHost: tunnel.example.net\r\nContent-Length: 4\r\n\r\ndata");
  EXPECT_NE(v.ReadResponse().status, 403);
  v.Send("GET / HTTP/1.1\r\nHost: tunnel.example.net\r\n\r\n");
  auto page = v.ReadResponse();
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("served by the vite fixture"), std::string::npos);
  EXPECT_EQ(notices.Hosts().size(), 1u);
}

}  // namespace
}  // namespace ironwharf::agent
