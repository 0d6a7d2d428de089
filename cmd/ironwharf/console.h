// The console of a tunnel run: the lines printed when the server confirms the tunnels, for each
// request and notice, and about a newer agent, plus the one-time probe of the local services.
// Every line is written with one call, so lines of concurrent requests never mix.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/agent.h"
#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/stop.h"
#include "internal/proto/messages.h"

namespace ironwharf::cli {

// Takes one whole line (newline included) and writes it with one call.
using LineSink = std::function<void(std::string_view line)>;
// Writes each line straight to the file descriptor (no buffer in between).
LineSink FdSink(int fd);

// The local service's URL as text, or "" when the tunnel has none.
std::string upstreamString(const agent::Tunnel& t);

// A request's duration as the console shows it: rounded to the millisecond, "0s", "12ms",
// "1.5s", "1m1.25s", "1h0m0s".
std::string consoleDuration(base::Duration d);

// "%s  %s%-7s %-3d %8s  %s%s": the local time (hh:mm:ss), the label, method, status, duration,
// path, and "  (replay)" for a replayed request. No line end.
std::string requestLine(const agent::Request& r, std::string_view label, std::chrono::system_clock::time_point now);

// One "Waiting" line (no line end) for each tunnel, in order, whose local service does not
// accept connections; all tunnels are probed at once, each for at most a second.
std::vector<std::string> notRunning(const base::Stop& stop, const std::vector<agent::Tunnel>& tunnels,
                                    const std::function<std::string(std::string_view name)>& label);

class Console {
 public:
  // `stop_run` stops the run with an error as its cause (the server did not confirm an access
  // limit); `stop` also ends the probe of the local services.
  Console(std::vector<agent::Tunnel> tunnels, LineSink out, LineSink err, base::Stop stop,
          std::function<void(base::Error)> stop_run);

  // With several tunnels, the name filled to the longest name's length and two blanks; with
  // one tunnel, nothing.
  std::string Label(std::string_view name) const;

  // The agent's callbacks. OnConnect and OnNewerAgent come from the session thread; OnRequest
  // and OnNotice from request threads, several at once.
  void OnConnect(const std::vector<proto::TunnelInfo>& confirmed);
  void OnRequest(const agent::Request& r);
  void OnNotice(const std::string& tunnel, const std::string& text);
  void OnNewerAgent(const std::string& offered);

 private:
  const agent::Tunnel* find(std::string_view name) const;
  void line(std::string text) const;  // adds the line end

  std::vector<agent::Tunnel> tunnels_;
  std::map<std::string, size_t, std::less<>> by_name_;
  size_t width_ = 0;
  bool several_ = false;
  LineSink out_, err_;
  base::Stop stop_;
  std::function<void(base::Error)> stop_run_;
  std::atomic<bool> connected_once_{false};
};

}  // namespace ironwharf::cli
