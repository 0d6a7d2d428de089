/*
 * Wraps environment, folder, executable-path, terminal and signal calls in small functions that
 * return Result or Error values. File-call errors are built by PathError, which tags ENOENT with a
 * private detail type so that IsNotExist can test for a missing file without comparing text.
 * SignalGuard installs a SIGINT and SIGTERM handler that only writes to an eventfd kept in a
 * global. A waiter thread polls that descriptor and a second quit descriptor: it cancels the Stop
 * on a signal and returns once the destructor writes to the quit descriptor.
 */
#include "internal/base/os.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>
#include <poll.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>

namespace ironwharf::base {

// getenv gives null for an unset variable, so nullopt means unset, while a variable that is set
// but empty yields "".
std::optional<std::string> LookupEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

std::string Getenv(const std::string& name) { return LookupEnv(name).value_or(""); }

Result<std::string> UserConfigDir() {
  std::string dir = Getenv("XDG_CONFIG_HOME");
  if (!dir.empty()) {
    // A relative value is rejected outright rather than falling back to $HOME.
    if (dir[0] != '/') return Fail(Error::New("path in $XDG_CONFIG_HOME is relative"));
    return dir;
  }
  std::string home = Getenv("HOME");
  if (home.empty()) return Fail(Error::New("neither $XDG_CONFIG_HOME nor $HOME are defined"));
  return home + "/.config";
}

Result<std::string> ExecutablePath() {
  char buf[PATH_MAX];
  // readlink writes no terminating null, so its byte count n is what bounds the string built
  // below.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return Fail(PathError("readlink", "/proc/self/exe", errno));
  std::string path(buf, static_cast<size_t>(n));
  char resolved[PATH_MAX];
  // If realpath fails, the readlink result is kept as it is rather than turned into an error.
  if (::realpath(path.c_str(), resolved)) path = resolved;
  return path;
}

std::string SystemErrorText(int err) {
  std::string text = std::strerror(err);
  // Only the first character is lowered: adding 32 maps ASCII 'A'..'Z' to 'a'..'z', so "No such
  // file or directory" becomes "no such file or directory".
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

namespace {
// An empty tag attached as an error detail; being private here, it is attached only by PathError
// and tested only by IsNotExist.
struct NotExist {};
}  // namespace

Error PathError(std::string_view op, std::string_view path, int err) {
  Error e = Error::New(fmt::format("{} {}: {}", op, path, SystemErrorText(err)));
  if (err == ENOENT) e = e.WithDetail(NotExist{});
  return e;
}

bool IsNotExist(const Error& e) { return e.Detail<NotExist>() != nullptr; }

bool StdinIsTerminal() { return ::isatty(0) == 1; }

Result<std::string> ReadPasswordLine() {
  termios old{};
  if (::tcgetattr(0, &old) != 0) return Fail(Error::New("read password: " + SystemErrorText(errno)));
  termios quiet = old;
  // Clearing ECHO hides what is typed, while ICANON keeps line mode, so the terminal hands over
  // input only after a newline.
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ICANON;
  ::tcsetattr(0, TCSAFLUSH, &quiet);
  std::string line;
  Error err;
  for (;;) {
    char c;
    ssize_t n = ::read(0, &c, 1);
    if (n == 1) {
      if (c == '\n') break;
      line.push_back(c);
      continue;
    }
    // A signal during read restarts it instead of ending the line.
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) {
      // End of input with nothing typed is EndOfData; a partial line cut off by end of input is
      // returned as a line.
      if (line.empty()) err = Error::EndOfData();
    } else {
      err = Error::New("read: " + SystemErrorText(errno));
    }
    break;
  }
  ::tcsetattr(0, TCSAFLUSH, &old);
  // The old terminal settings are restored above before any error is returned.
  if (err) return Fail(err);
  return line;
}

// Signals are turned into writes on an event descriptor; a thread waits on it and fires the
// stop signal, so nothing but the write happens inside the handler.
namespace {
// The live guard's eventfd; -1 turns the handler into a no-op.
int g_signal_fd = -1;
void OnSignal(int) {
  uint64_t one = 1;
  if (g_signal_fd >= 0) {
    // A write to an eventfd adds to its counter and is a call permitted inside a signal handler.
    [[maybe_unused]] auto r = ::write(g_signal_fd, &one, sizeof one);
  }
}
}  // namespace

struct SignalGuard::Impl {
  int fd = -1;
  int quit = -1;
  std::jthread waiter;
};

SignalGuard::SignalGuard(Stop stop) : impl_(std::make_unique<Impl>()) {
  // fd counts signals and quit tells the waiter to leave; EFD_NONBLOCK keeps the drain read from
  // blocking.
  impl_->fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  impl_->quit = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Set before the handlers are installed, so the first signal already finds a descriptor.
  g_signal_fd = impl_->fd;
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  // Plain copies are captured so that the thread does not reach through impl_.
  int fd = impl_->fd, quit = impl_->quit;
  impl_->waiter = std::jthread([fd, quit, stop] {
    pollfd p[2] = {{fd, POLLIN, 0}, {quit, POLLIN, 0}};
    for (;;) {
      int r = ::poll(p, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      // Quit is checked first, so a pending signal seen together with quit ends the thread without
      // cancelling.
      if (p[1].revents) return;
      if (p[0].revents) {
        uint64_t v;
        // The read drains the counter, so signals that arrive before it lead to a single Cancel;
        // Cancel also ignores every call after the first.
        [[maybe_unused]] auto n = ::read(fd, &v, sizeof v);
        stop.Cancel(Error::New("interrupted"));
      }
    }
  });
}

SignalGuard::~SignalGuard() {
  uint64_t one = 1;
  // Wakes the waiter through quit so that the join below can return.
  [[maybe_unused]] auto r = ::write(impl_->quit, &one, sizeof one);
  // Assigning an empty jthread joins the old thread, so it has stopped polling before the
  // descriptors are closed.
  impl_->waiter = {};
  // Later interrupts while the program winds down are absorbed: the run has already been stopped.
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  // Cleared before the close calls below, so that no handler call finds a descriptor number that
  // has been closed.
  g_signal_fd = -1;
  ::close(impl_->fd);
  ::close(impl_->quit);
}

}  // namespace ironwharf::base
