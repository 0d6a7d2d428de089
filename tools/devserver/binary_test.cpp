// The ironwharf-devserver program itself: its help and its refusals, and a run that an agent
// and a visitor use before it is stopped with SIGTERM or an interrupt.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "tools/devserver/test_agent_test.h"

// The child gets this process's variables, less the IRONWHARF_ ones.
extern char** environ;

namespace ironwharf::devserver {
namespace {

using namespace testing;

std::string ProgramPath() { return std::string(IRONWHARF_BUILD_DIR) + "/ironwharf-devserver"; }

// The program running in a child process, its standard output and error collected.
class Program {
 public:
  explicit Program(std::vector<std::string> args, std::vector<std::string> env_add = {}) {
    int out[2], err[2];
    // O_CLOEXEC keeps these pipe ends out of the child except for the dup2 copies on 1 and 2,
    // which lose the flag; otherwise the child would also hold write ends and the reads would
    // never see end of file.
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::vector<std::string> argv_text{ProgramPath()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
      // IRONWHARF_ variables are dropped so a token in the test runner's environment cannot change
      // the outcome, as in the "no agent token" case; env_add then adds only what a test asks for.
      if (!std::string_view(*e).starts_with("IRONWHARF_")) env_text.emplace_back(*e);
    }
    env_text.insert(env_text.end(), env_add.begin(), env_add.end());
    // These char* arrays point into argv_text and env_text, which must stay alive and unchanged
    // until posix_spawn returns.
    auto ptrs = [](std::vector<std::string>& v) {
      std::vector<char*> p;
      for (auto& s : v) p.push_back(s.data());
      p.push_back(nullptr);
      return p;
    };
    auto argv = ptrs(argv_text);
    auto envp = ptrs(env_text);
    int rc = posix_spawn(&pid_, argv_text[0].c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    // The parent closes its write ends at once, so reads see end of file when the child exits.
    close(out[1]);
    close(err[1]);
    EXPECT_EQ(rc, 0) << "spawn " << argv_text[0];
    if (rc != 0) pid_ = -1;
    out_fd_ = out[0];
    err_fd_ = err[0];
    // Standard error is drained all along, so that the program never blocks on a full pipe.
    err_reader_ = std::jthread([this] {
      char buf[4096];
      for (;;) {
        ssize_t n = read(err_fd_, buf, sizeof buf);
        if (n <= 0) return;
        std::lock_guard lock(mu_);
        err_.append(buf, static_cast<size_t>(n));
      }
    });
  }
  ~Program() {
    // A test that never waited leaves the child running; it is killed and reaped here so no
    // process outlives the test.
    if (pid_ > 0 && status_ == kRunning) {
      kill(pid_, SIGKILL);
      Wait();
    }
    // The reader is joined before err_fd_ is closed, so it never reads from a closed descriptor.
    if (err_reader_.joinable()) err_reader_.join();
    close(out_fd_);
    close(err_fd_);
  }

  // The next line of standard output ("" when it ends or nothing comes within the patience).
  std::string ReadLine() {
    auto deadline = base::Now() + kPatience;
    for (;;) {
      // Text after the first newline stays in out_ for the next call; an empty line is also
      // returned as "".
      if (size_t nl = out_.find('\n'); nl != std::string::npos) {
        std::string line = out_.substr(0, nl);
        out_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - base::Now()).count();
      pollfd p{out_fd_, POLLIN, 0};
      // poll waits only for the time left, so the whole call never takes much longer than
      // kPatience.
      if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) return "";
      char buf[4096];
      ssize_t n = read(out_fd_, buf, sizeof buf);
      if (n <= 0) return "";
      out_.append(buf, static_cast<size_t>(n));
    }
  }
  // Everything left on standard output, up to its end.
  std::string RestOfOutput() {
    // rest_ keeps what earlier calls collected, so a second call returns all of it again.
    for (std::string line = ReadLine(); !line.empty() || out_.size(); line = ReadLine()) {
      rest_ += line + "\n";
    }
    return rest_;
  }
  void Signal(int sig) { kill(pid_, sig); }
  // The exit status; -1 when the program did not exit by itself. Once it has exited, all it
  // wrote to standard error has been collected.
  int Wait() {
    if (status_ != kRunning) return status_;
    int ws = 0;
    // A child ended by a signal gives -1; for example, after the destructor's SIGKILL, WIFEXITED
    // is false.
    if (waitpid(pid_, &ws, 0) == pid_) status_ = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
    if (err_reader_.joinable()) err_reader_.join();  // it ends at the pipe's end
    return status_;
  }
  std::string Err() {
    std::lock_guard lock(mu_);
    return err_;
  }
  // Waits until the program's standard error holds text.
  bool WaitErr(std::string_view text) {
    // Polls the collected standard error every 10 ms until kPatience runs out.
    for (auto deadline = base::Now() + kPatience; base::Now() < deadline; std::this_thread::sleep_for(10ms)) {
      if (Err().find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  // A value that neither an exit status nor the -1 of a signal death can take, marking a child not
  // yet reaped.
  static constexpr int kRunning = -2;
  pid_t pid_ = -1;
  int status_ = kRunning;
  int out_fd_ = -1, err_fd_ = -1;
  std::string out_, rest_;
  std::mutex mu_;
  std::string err_;
  std::jthread err_reader_;
};

// The address from the first line, "listening on http://HOST:PORT".
std::string AddressOf(const std::string& line) {
  constexpr std::string_view kPrefix = "listening on http://";
  EXPECT_TRUE(line.starts_with(kPrefix)) << line;
  return line.starts_with(kPrefix) ? line.substr(kPrefix.size()) : "";
}

TEST(Program, HelpGoesToStandardOutput) {
  Program p({"--help"});
  std::string out = p.RestOfOutput();
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_TRUE(out.starts_with("Usage: ironwharf-devserver [flags]\n")) << out;
  for (std::string_view flag : {"--addr", "--token", "--downloads", "--welcome-error", "--goodbye-final", "--refuse",
                                "--drop-after", "IRONWHARF_DEVSERVER_TOKEN"}) {
    EXPECT_NE(out.find(flag), std::string::npos) << flag;
  }
  EXPECT_EQ(p.Err(), "");
}

TEST(Program, MistakesExitWithStatus2AndTheReason) {
  // Each case pairs arguments with the start of the expected standard error; all must exit with 2
  // and print nothing on standard output.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--addr", "127.0.0.1:0"}, "no agent token: give --token or set IRONWHARF_DEVSERVER_TOKEN\n"},
      {{"--token", "t", "--drop-after", "later"}, "invalid value \"later\" for -drop-after"},
      {{"--token", "t", "--bogus"}, "flag provided but not defined: -bogus\n"},
  };
  for (const auto& [args, want] : cases) {
    Program p(args);
    EXPECT_EQ(p.RestOfOutput(), "");
    EXPECT_EQ(p.Wait(), 2);
    EXPECT_TRUE(p.Err().starts_with(want)) << p.Err();
  }
}

TEST(Program, AnAddressInUseIsAnError) {
  // Port 0 lets the system choose a port, which this listener keeps so that the program's own bind
  // fails.
  auto taken = net::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(taken);
  Program p({"--addr", (*taken)->Address().text, "--token", "t"});
  EXPECT_EQ(p.RestOfOutput(), "");
  EXPECT_EQ(p.Wait(), 1);
  EXPECT_TRUE(p.Err().starts_with("ironwharf-devserver: ")) << p.Err();
}

TEST(Program, ServesAnAgentAndItsVisitorsUntilStopped) {
  // The same run is repeated for each signal, and each must end with exit status 0.
  for (int sig : {SIGTERM, SIGINT}) {
    Program p({"--addr", "127.0.0.1:0", "--token", "flag-token"}, {"IRONWHARF_DEVSERVER_TOKEN=env-token"});
    std::string addr = AddressOf(p.ReadLine());
    ASSERT_FALSE(addr.empty());
    std::string port = addr.substr(addr.rfind(':') + 1);

    // Both tokens let an agent in.
    for (std::string token : {"flag-token", "env-token"}) {
      transport::ws::DialOptions o;
      o.header.Set("Authorization", "Bearer " + token);
      auto ws = transport::ws::Dial(base::Stop().WithTimeout(kPatience), "http://" + addr + "/_ironwharf/agent", o);
      EXPECT_TRUE(ws) << token << ": " << ws.error().Text();
    }
    auto a = TestAgent::ConnectTo("http://" + addr, "env-token", HelloFor({Ask("web", "shop")}));
    ASSERT_TRUE(a) << a.error().Text();
    EXPECT_EQ((*a)->info().url, "http://shop.localhost:" + port);
    (*a)->Serve([](net::ResponseWriter& w, net::Request& r) { w.Write("hello from " + r.header.Get("X-Forwarded-For")); });
    Visitor v(addr);
    auto got = v.Get("shop.localhost:" + port, "/page");
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, "hello from 127.0.0.1");
    // Waiting for the request's log line before the signal keeps it from racing with the shutdown.
    ASSERT_TRUE(p.WaitErr("msg=request")) << p.Err();

    p.Signal(sig);
    EXPECT_EQ(p.Wait(), 0) << p.Err();
    EXPECT_TRUE((*a)->WaitEnded());
    std::string err = p.Err();
    EXPECT_NE(err.find("msg=\"tunnel opened\""), std::string::npos) << err;
    EXPECT_NE(err.find("requested=shop"), std::string::npos) << err;
    EXPECT_NE(err.find("msg=request tunnel=web host=shop.localhost:" + port + " method=GET path=/page status=200"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("msg=\"shutting down\""), std::string::npos) << err;
    EXPECT_NE(err.find("msg=\"agent session ended\""), std::string::npos) << err;
  }
}

}  // namespace
}  // namespace ironwharf::devserver
