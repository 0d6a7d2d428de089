// Runs the built ironwharf program for tests: with chosen arguments, environment and standard
// input (a pipe, /dev/null or a pseudo-terminal), collecting its exit status and output.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace ironwharf::testing {

inline std::string ProgramPath() { return std::string(IRONWHARF_BUILD_DIR) + "/ironwharf"; }

struct Outcome {
  int status = -1;  // the exit status, or -1 when the program did not exit normally
  std::string out, err;
};

struct RunOptions {
  // Variables to set (a value) or to remove (nothing). The variables IRONWHARF_SERVER,
  // IRONWHARF_TOKEN and IRONWHARF_CONFIG of the test's own environment are always removed first.
  std::map<std::string, std::optional<std::string>> env;
  // Standard input: the text through a pipe, or /dev/null when absent.
  std::optional<std::string> input;
  // Called with the program's id and the output so far, once it runs and after each piece of
  // output, until both output streams are closed (for example to send it a signal).
  std::function<void(pid_t, const Outcome&)> on_output;
};

// The environment for a child: the test's, with the program's own variables replaced.
inline std::vector<std::string> ChildEnvironment(const RunOptions& opts) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    std::string name(kv.substr(0, kv.find('=')));
    if (name == "IRONWHARF_SERVER" || name == "IRONWHARF_TOKEN" || name == "IRONWHARF_CONFIG") continue;
    if (opts.env.contains(name)) continue;
    env.emplace_back(kv);
  }
  for (const auto& [name, value] : opts.env) {
    if (value) env.push_back(name + "=" + *value);
  }
  return env;
}

inline std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

inline int WaitStatus(pid_t pid) {
  int wstatus = 0;
  if (waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
  return -1;
}

// Spawns the program with args and collects both output streams until both are closed.
inline Outcome RunProgram(const std::vector<std::string>& args, const RunOptions& opts = {}) {
  Outcome run;
  std::string path = ProgramPath();
  int out[2], err[2], in[2] = {-1, -1};
  EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (opts.input) {
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);

  std::vector<std::string> argv_text{path};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<std::string> env_text = ChildEnvironment(opts);
  auto argv = Pointers(argv_text);
  auto envp = Pointers(env_text);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  close(err[1]);
  EXPECT_EQ(rc, 0) << "spawn " << path;
  if (opts.input) {
    close(in[0]);
    // The inputs of these tests are small enough for the pipe's buffer.
    if (!opts.input->empty()) {
      EXPECT_EQ(write(in[1], opts.input->data(), opts.input->size()), ssize_t(opts.input->size()));
    }
    close(in[1]);
  }
  if (rc == 0 && opts.on_output) opts.on_output(pid, run);

  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open_fds = 2;
  while (rc == 0 && open_fds > 0) {
    int n = poll(fds, 2, 60'000);  // a generous bound against a hung program
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ADD_FAILURE() << "no output for a minute";
      kill(pid, SIGKILL);
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<size_t>(got));
        if (opts.on_output) opts.on_output(pid, run);
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  if (rc == 0) run.status = WaitStatus(pid);
  return run;
}

// A session on a pseudo-terminal: the program's three standard streams are the terminal.
class TerminalSession {
 public:
  TerminalSession(const std::vector<std::string>& args, const RunOptions& opts = {}) {
    std::string path = ProgramPath();
    std::vector<std::string> argv_text{path};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<std::string> env_text = ChildEnvironment(opts);
    auto argv = Pointers(argv_text);
    auto envp = Pointers(env_text);
    pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      execve(path.c_str(), argv.data(), envp.data());
      _exit(127);
    }
    EXPECT_GT(pid_, 0) << "forkpty";
  }
  ~TerminalSession() {
    if (pid_ > 0 && status_ < -1) {
      kill(pid_, SIGKILL);
      WaitStatus(pid_);
    }
    if (master_ >= 0) close(master_);
  }

  // Reads the terminal until `text` has appeared or the deadline passes; true when it appeared.
  bool ReadUntil(std::string_view text, std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (output_.find(text) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !ReadSome(static_cast<int>(left.count()))) return false;
    }
    return true;
  }
  // Waits until the terminal's echo is off (the program reads a secret); true when it is.
  bool WaitEchoOff(std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      termios t{};
      if (tcgetattr(master_, &t) == 0 && (t.c_lflag & ECHO) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  void Type(std::string_view text) {
    EXPECT_EQ(write(master_, text.data(), text.size()), ssize_t(text.size()));
  }
  // Reads everything until the program closes the terminal, and gives its exit status.
  int Finish() {
    while (ReadSome(60'000)) {
    }
    status_ = WaitStatus(pid_);
    return status_;
  }
  const std::string& Output() const { return output_; }

 private:
  bool ReadSome(int timeout_ms) {
    pollfd p{master_, POLLIN, 0};
    int n = poll(&p, 1, timeout_ms);
    if (n <= 0) return false;
    char buf[4096];
    ssize_t got = read(master_, buf, sizeof buf);
    if (got <= 0) return false;  // EIO once the program has closed the terminal
    output_.append(buf, static_cast<size_t>(got));
    return true;
  }

  pid_t pid_ = -1;
  int master_ = -1;
  int status_ = -2;
  std::string output_;
};

// A fresh folder for one test, removed afterwards.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ironwharf-test-XXXXXX").string();
    // Without its folder a test would write where the empty path leads (the root), so it
    // stops here instead: the exception fails the test before its body runs.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp " + tmpl + ": " + std::strerror(errno));
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// The lines of a program's output, without their line feeds.
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

inline std::optional<std::string> ReadFileText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

inline void WriteFileText(const std::string& path, std::string_view text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

}  // namespace ironwharf::testing
