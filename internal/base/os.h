// Operating-system calls behind small functions, so that a port to another system touches
// only this file's implementation: environment, folders, executable path, terminal, signals.
#pragma once

#include <optional>
#include <string>

#include "internal/base/error.h"
#include "internal/base/stop.h"

namespace ironwharf::base {

// The variable's value, or nothing when it is unset (an empty value is a value).
std::optional<std::string> LookupEnv(const std::string& name);
// The value, or "" when unset.
std::string Getenv(const std::string& name);

// The user's configuration folder: $XDG_CONFIG_HOME, else $HOME/.config.
Result<std::string> UserConfigDir();

// The running executable's path with links resolved.
Result<std::string> ExecutablePath();

// The error text of a system error number, lower case as socket and file errors read
// ("no such file or directory").
std::string SystemErrorText(int err);
// "open /path: no such file or directory" style errors; the kind records whether the file was missing.
Error PathError(std::string_view op, std::string_view path, int err);
bool IsNotExist(const Error& e);

// True when standard input is a terminal.
bool StdinIsTerminal();
// Reads one line from the terminal on standard input with echo turned off.
Result<std::string> ReadPasswordLine();

// Fires `stop` on the first interrupt or termination signal; later signals are absorbed until
// the returned guard is destroyed, which restores the default handling.
class SignalGuard {
 public:
  explicit SignalGuard(Stop stop);
  ~SignalGuard();
  SignalGuard(const SignalGuard&) = delete;
  SignalGuard& operator=(const SignalGuard&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ironwharf::base
