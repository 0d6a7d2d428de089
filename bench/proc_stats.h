// What Linux tells about another process: resident memory, its peak, threads and open file
// descriptors (from /proc), and CPU time. Every reader gives -1 when the process is gone.
#pragma once

#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace ironwharf::bench {

// A field of /proc/PID/status as a number ("VmRSS" in KiB, "Threads"), or -1.
inline int64_t StatusField(int pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(name + ":")) return std::stoll(line.substr(name.size() + 1));
  }
  return -1;
}

inline int64_t RssBytes(int pid) {
  int64_t kib = StatusField(pid, "VmRSS");
  return kib < 0 ? -1 : kib * 1024;
}
inline int64_t PeakRssBytes(int pid) {
  int64_t kib = StatusField(pid, "VmHWM");
  return kib < 0 ? -1 : kib * 1024;
}
inline int64_t Threads(int pid) { return StatusField(pid, "Threads"); }

inline int64_t OpenFds(int pid) {
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec);
  if (ec) return -1;
  int64_t n = 0;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return -1;
    ++n;
  }
  return n;
}

// User plus system CPU time in seconds of all the process's threads, past and present, or -1.
// The process's CPU clock counts nanoseconds; /proc/PID/stat (clock ticks) is the fallback.
inline double CpuSeconds(int pid) {
  clockid_t clock;
  timespec ts;
  if (clock_getcpuclockid(pid, &clock) == 0 && clock_gettime(clock, &ts) == 0) {
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
  }
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t paren = all.rfind(')');  // the command name may hold spaces and parentheses
  if (paren == std::string::npos) return -1;
  std::istringstream fields(all.substr(paren + 2));
  std::string f;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  uint64_t utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stoull(f);
    if (i == 15) stime = std::stoull(f);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace ironwharf::bench
