// Child processes for the fault tests: started with their output in files, read while they run,
// signalled, and always ended and reaped when the object goes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ironwharf::faults {

class Process {
 public:
  // Starts argv[0] with argv; standard output and error go to DIR/NAME.out and DIR/NAME.log.
  // `env` entries ("KEY=value") are added to this process's environment.
  static std::unique_ptr<Process> Start(const std::vector<std::string>& argv, const std::filesystem::path& dir,
                                        const std::string& name, const std::vector<std::string>& env = {});
  ~Process();  // SIGTERM, then SIGKILL after 5 s; reaps the child
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  std::string Out() const;
  std::string Log() const;
  // The rest of the first output line that begins with prefix, waiting for it up to `patience`.
  std::optional<std::string> WaitLine(const std::string& prefix, std::chrono::milliseconds patience) const;
  // Sends SIGKILL and reaps the child.
  void Kill();

 private:
  Process() = default;
  pid_t pid_ = -1;
  std::filesystem::path out_, log_;
};

// A port on the loopback address that was free a moment ago.
int FreePort();

}  // namespace ironwharf::faults
