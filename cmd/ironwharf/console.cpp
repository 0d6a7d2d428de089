/*
 * Builds the text a tunnel run prints and hands it to line sinks. FdSink pushes each line through
 * write() until all of it is out, requestLine lays one request out in fixed-width columns, and
 * notRunning probes every tunnel's local service at the same time. Console indexes its tunnels by
 * name and finds the widest name once, in the constructor, and uses both to label lines when there
 * is more than one tunnel. OnConnect prints each confirmed tunnel's block, can stop the run over
 * an unconfirmed access limit, and probes the local services only on its first full pass; the
 * other callbacks each print a single line.
 */
#include "cmd/ironwharf/console.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <thread>

#include <fmt/format.h>

#include "cmd/ironwharf/usage.h"
#include "internal/agent/addresses.h"
#include "internal/base/format.h"

namespace ironwharf::cli {

// A short write resumes where it stopped and EINTR retries, so a line goes out whole unless the
// descriptor fails. With fd -1, write fails and every line is dropped.
LineSink FdSink(int fd) {
  return [fd](std::string_view line) {
    size_t done = 0;
    while (done < line.size()) {
      ssize_t n = ::write(fd, line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // the console is gone; nothing better to do with the line
      done += static_cast<size_t>(n);
    }
  };
}

std::string upstreamString(const agent::Tunnel& t) { return std::string(t.upstream.buffer()); }

std::string consoleDuration(base::Duration d) {
  return base::FormatDuration(base::RoundDuration(d, std::chrono::milliseconds(1)));
}

std::string requestLine(const agent::Request& r, std::string_view label, std::chrono::system_clock::time_point now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&t, &local);
  // "hh:mm:ss  <label><method, 7 wide> <status, 3 wide> <duration, 8 wide, to the right>  <path>",
  // written by hand because it runs for every request. Methods, statuses and durations are ASCII,
  // so a byte counts as a column.
  std::string status = std::to_string(r.status);
  std::string took = consoleDuration(r.duration);
  std::string out;
  out.reserve(32 + label.size() + r.method.size() + took.size() + r.path.size());
  base::AppendClock(out, local);
  out += "  ";
  out += label;
  out += r.method;
  // Padding only fills and never cuts. "GET" gets 4 blanks to reach 7 columns; "PROPFIND" is 8
  // long, gets none, and shifts the rest of the line by one. A status of 1000 likewise keeps all 4
  // characters.
  if (r.method.size() < 7) out.append(7 - r.method.size(), ' ');
  out += ' ';
  out += status;
  if (status.size() < 3) out.append(3 - status.size(), ' ');
  out += ' ';
  // The duration is right-aligned: "12ms" gets 4 leading blanks, while "1h2m3.004s" (10 long) gets
  // none and pushes the path to the right.
  if (took.size() < 8) out.append(8 - took.size(), ' ');
  out += took;
  out += "  ";
  out += r.path;
  if (r.replay) out += "  (replay)";
  return out;
}

std::vector<std::string> notRunning(const base::Stop& stop, const std::vector<agent::Tunnel>& tunnels,
                                    const std::function<std::string(std::string_view name)>& label) {
  // One slot per tunnel, each written by its own probe only; read after all are joined.
  std::vector<char> failed(tunnels.size(), 0);
  {
    // The inner block's closing brace joins every jthread, so every probe has finished before any
    // slot is read below. The caller therefore waits for the slowest probe, not for the sum of
    // them.
    std::vector<std::jthread> probes;
    probes.reserve(tunnels.size());
    for (size_t i = 0; i < tunnels.size(); ++i) {
      // Each probe captures `failed`, `tunnels` and `stop` by reference but writes only its own
      // index, so no lock is needed.
      probes.emplace_back([&, i] { failed[i] = agent::Reachable(stop, tunnels[i].upstream) ? 1 : 0; });
    }
  }
  std::vector<std::string> lines;
  // Lines follow the tunnels' order, not the order in which the probes finished.
  for (size_t i = 0; i < tunnels.size(); ++i) {
    if (!failed[i]) continue;
    lines.push_back(fmt::format("Waiting     {}nothing answers at {} yet; visitors see an error page until it does",
                                label(tunnels[i].name), upstreamString(tunnels[i])));
  }
  return lines;
}

Console::Console(std::vector<agent::Tunnel> tunnels, LineSink out, LineSink err, base::Stop stop,
                 std::function<void(base::Error)> stop_run)
    : tunnels_(std::move(tunnels)), out_(std::move(out)), err_(std::move(err)), stop_(std::move(stop)),
      stop_run_(std::move(stop_run)) {
  // emplace keeps the first index when two tunnels share a name. width_ ends as the longest name's
  // length, e.g. 10 for "shop-hooks".
  for (size_t i = 0; i < tunnels_.size(); ++i) {
    by_name_.emplace(tunnels_[i].name, i);
    width_ = std::max(width_, tunnels_[i].name.size());
  }
  several_ = tunnels_.size() > 1;
}

std::string Console::Label(std::string_view name) const {
  if (!several_) return {};
  // Left-aligns the name in width_ columns: with width 10, "api" becomes "api" plus 7 blanks, then
  // the two separating blanks.
  return fmt::format("{:<{}}  ", name, width_);
}

const agent::Tunnel* Console::find(std::string_view name) const {
  // The std::less<> comparator lets a string_view be looked up without building a std::string.
  // Names the console was not given yield nullptr.
  auto it = by_name_.find(name);
  return it == by_name_.end() ? nullptr : &tunnels_[it->second];
}

void Console::line(std::string text) const {
  // The line end is added here so the whole line reaches the sink in one call and concurrent lines
  // cannot interleave.
  text.push_back('\n');
  out_(text);
}

void Console::OnConnect(const std::vector<proto::TunnelInfo>& confirmed) {
  for (const proto::TunnelInfo& info : confirmed) {
    const agent::Tunnel* t = find(info.name);
    std::string label = Label(info.name);
    // When the server confirms a name this console does not know, the arrow points at an empty
    // upstream.
    line(fmt::format("Forwarding  {}{}  ->  {}{}", label, info.url, t ? upstreamString(*t) : "",
                     info.is_protected ? "  (password protected)" : ""));
    // The run stops when this tunnel has an allow list but the server echoed no access. The return
    // skips the remaining tunnels and the probe, and leaves connected_once_ unset.
    if (t && !t->allow.empty() && info.access.empty()) {
      // An older server may ignore the limit; better no tunnel than one open to everyone.
      stop_run_(base::Error::New(fmt::format(
          "the server did not confirm the limit on who may reach {} (it may be an older version); stopped so the "
          "tunnel is not open to everyone",
          info.url)));
      return;
    }
    if (!info.access.empty()) line(fmt::format("Access      {}{}", label, info.access));
    if (several_) {
      // Per-tunnel logging lines appear only with several tunnels. A logging value other than
      // these three prints nothing.
      if (info.logging == "bodies") {
        line(fmt::format("Logging     {}each request, with headers and bodies", label));
      } else if (info.logging == "requests") {
        line(fmt::format("Logging     {}a summary of each request", label));
      } else if (info.logging == "off") {
        line(fmt::format("Logging     {}nothing", label));
      }
    }
  }
  // Only with exactly one tunnel and one confirmation does the longer dashboard line appear; "off"
  // or any other value prints no logging line.
  if (tunnels_.size() == 1 && confirmed.size() == 1) {
    const std::string& logging = confirmed.front().logging;
    if (logging == "bodies") {
      line("Logging     each request, with headers and bodies, goes to your request log in the dashboard");
    } else if (logging == "requests") {
      line("Logging     a summary of each request goes to your request log in the dashboard (--no-log to stop)");
    }
  }
  // exchange returns the previous value, so only the first call that gets this far probes. Later
  // reconnections reprint the block without probing again.
  if (connected_once_.exchange(true)) return;
  for (std::string& waiting : notRunning(stop_, tunnels_, [this](std::string_view name) { return Label(name); })) {
    line(std::move(waiting));
  }
}

void Console::OnRequest(const agent::Request& r) {
  // The clock is read when the line is printed, not taken from the request.
  line(requestLine(r, Label(r.tunnel), std::chrono::system_clock::now()));
}

void Console::OnNotice(const std::string& tunnel, const std::string& text) {
  line(fmt::format("Note        {}{}", Label(tunnel), text));
}

void Console::OnNewerAgent(const std::string& offered) {
  // Goes to err_ rather than through line(), so the line end is part of the format string here.
  err_(fmt::format("The server offers agent {} (this is {}). Update with: ironwharf update\n", offered, Version()));
}

}  // namespace ironwharf::cli
