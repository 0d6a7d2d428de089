// Runs the built program and checks what users see: exit status, standard output and standard
// error.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace {

struct Outcome {
  int status = -1;
  std::string out, err;
};

// Spawns the program with args and an empty standard input, and collects both output streams.
Outcome RunProgram(const std::vector<std::string>& args) {
  Outcome run;
  std::string path = std::string(IRONWHARF_BUILD_DIR) + "/ironwharf";
  int out[2], err[2];
  EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);

  std::vector<char*> argv{path.data()};
  std::vector<std::string> copies = args;
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  close(err[1]);
  EXPECT_EQ(rc, 0) << "spawn " << path;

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
  int wstatus = 0;
  if (rc == 0 && waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus)) run.status = WEXITSTATUS(wstatus);
  return run;
}

struct Case {
  std::vector<std::string> args;
  int status;
  bool usage_on_out, usage_on_err;
  std::string out, err;  // the rest of each stream, before the usage
};

TEST(Program, StatusesAndStreams) {
  Outcome help = RunProgram({"help"});
  const std::string& usage = help.out;
  ASSERT_EQ(usage.size(), 2335u);
  ASSERT_TRUE(usage.starts_with("Usage:\n"));

  const Case cases[] = {
      {{}, 2, false, true, "", ""},
      {{"help"}, 0, true, false, "", ""},
      {{"-h"}, 0, true, false, "", ""},
      {{"--help"}, 0, true, false, "", ""},
      {{"help", "--nonsense"}, 0, true, false, "", ""},
      {{"version"}, 0, false, false, "0.1.0\n", ""},
      {{"version", "extra"}, 0, false, false, "0.1.0\n", ""},
      {{"HTTP", "8000"}, 2, false, true, "", "ironwharf: unknown command \"HTTP\"\n\n"},
      {{"-help"}, 2, false, true, "", "ironwharf: unknown command \"-help\"\n\n"},
      {{""}, 2, false, true, "", "ironwharf: unknown command \"\"\n\n"},
      {{"t\xc3\xa9\tst"}, 2, false, true, "", "ironwharf: unknown command \"t\xc3\xa9\\tst\"\n\n"},
  };
  for (const auto& c : cases) {
    std::string where = "args:";
    for (const auto& a : c.args) where += " [" + a + "]";
    Outcome r = RunProgram(c.args);
    EXPECT_EQ(r.status, c.status) << where;
    EXPECT_EQ(r.out, c.out + (c.usage_on_out ? usage : "")) << where;
    EXPECT_EQ(r.err, c.err + (c.usage_on_err ? usage : "")) << where;
  }
}

}  // namespace
