// The command dispatcher: picks the command by the first argument, prints the usage or the
// error line, and decides the exit status. Handlers get the arguments after the command word
// and the program's streams, so that tests can run them on strings.
#pragma once

#include <functional>
#include <istream>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace ironwharf::cli {

// Exit statuses.
inline constexpr int kExitOK = 0;         // help, version, or a command that succeeded
inline constexpr int kExitFailed = 1;     // a command returned an error
inline constexpr int kExitUsage = 2;      // no command word, or one that is no command

// The streams a command reads and writes: standard input, output and error in the program.
struct Io {
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
};

using Handler = std::function<base::Error(std::span<const std::string> args, Io& io)>;

struct Command {
  std::string_view word;  // compared exactly, case included
  Handler run;
};

// Runs the command named by args[0] (the program name is not part of args) and returns the
// exit status. "-h", "help" and "--help" print the usage on `out`; "version" prints the version.
int Dispatch(std::span<const std::string> args, std::span<const Command> commands, Io& io);

}  // namespace ironwharf::cli
