/*
 * Starts child programs with posix_spawn and ends them when their Process is destroyed. Each child
 * reads stdin from /dev/null and writes stdout and stderr to "<name>.out" and "<name>.log" in the
 * given folder. On destruction a child gets SIGTERM, then SIGKILL if it has not been reaped within
 * five seconds. WaitLine polls the stdout file for a line that starts with a prefix. FreePort
 * finds a loopback port number that a later server can bind.
 */
#include "tests/faults/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "internal/net/tcp.h"

extern char** environ;

namespace ironwharf::faults {

namespace {
std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Waits up to `patience` for the child to end; true when it was reaped.
bool Reap(pid_t pid, std::chrono::milliseconds patience) {
  auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    int status;
    pid_t r = waitpid(pid, &status, WNOHANG);
    // ECHILD means there is no such child left to wait for, so it counts as reaped and the caller
    // does not sit out the whole patience.
    if (r == pid || (r < 0 && errno == ECHILD)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}
}  // namespace

std::unique_ptr<Process> Process::Start(const std::vector<std::string>& argv, const std::filesystem::path& dir,
                                        const std::string& name, const std::vector<std::string>& env) {
  auto p = std::unique_ptr<Process>(new Process());
  p->out_ = dir / (name + ".out");
  p->log_ = dir / (name + ".log");

  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  // The extra entries are appended after the inherited environment.
  env_text.insert(env_text.end(), env.begin(), env.end());
  std::vector<char*> envp, args;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  // posix_spawn takes non-const char pointers, so argv is copied; argv_copy and env_text must
  // outlive the call because args and envp point into them.
  std::vector<std::string> argv_copy = argv;
  for (auto& a : argv_copy) args.push_back(a.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, p->out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, p->log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // args[0] is used as a path, with no PATH search.
  int rc = posix_spawn(&p->pid_, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return nullptr;
  return p;
}

Process::~Process() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  if (!Reap(pid_, std::chrono::seconds(5))) {
    kill(pid_, SIGKILL);
    Reap(pid_, std::chrono::seconds(5));
  }
}

void Process::Kill() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  Reap(pid_, std::chrono::seconds(5));
  // Kill sets pid_ to -1, so the destructor skips this child and never signals a pid the system
  // may have reused.
  pid_ = -1;
}

std::string Process::Out() const { return ReadFile(out_); }
std::string Process::Log() const { return ReadFile(log_); }

std::optional<std::string> Process::WaitLine(const std::string& prefix, std::chrono::milliseconds patience) const {
  auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    // Each pass rereads the whole file from the start.
    std::istringstream lines(Out());
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with(prefix)) return line.substr(prefix.size());
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

int FreePort() {
  auto ln = net::ListenTCP("127.0.0.1:0");
  if (!ln) throw std::runtime_error(ln.error().Text());
  std::string addr = (*ln)->Address().text;
  (*ln)->Close();
  return std::stoi(addr.substr(addr.rfind(':') + 1));
}

}  // namespace ironwharf::faults
