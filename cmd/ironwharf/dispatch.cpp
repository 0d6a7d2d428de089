/*
 * Turns the argument list into an exit status. An empty list, the help words and "version" are
 * answered before the command table is searched; otherwise the first command whose word matches
 * exactly runs with the remaining arguments. A handler's error becomes one "ironwharf: " line on
 * err with status 1, and an unknown word prints a quoted message plus the usage with status 2.
 */
#include "cmd/ironwharf/dispatch.h"

#include "cmd/ironwharf/usage.h"
#include "internal/base/format.h"

namespace ironwharf::cli {

int Dispatch(std::span<const std::string> args, std::span<const Command> commands, Io& io) {
  if (args.empty()) {
    io.err << UsageText() << std::flush;
    return kExitUsage;
  }
  const std::string& word = args[0];
  if (word == "-h" || word == "help" || word == "--help") {
    io.out << UsageText() << std::flush;
    return kExitOK;
  }
  if (word == "version") {
    io.out << Version() << '\n' << std::flush;
    return kExitOK;
  }
  for (const Command& command : commands) {
    if (command.word != word) continue;
    base::Error err = command.run(args.subspan(1), io);
    // Flushing out before writing err keeps the handler's own output ahead of the error line.
    io.out << std::flush;
    if (err) {
      io.err << "ironwharf: " << err.Text() << '\n' << std::flush;
      return kExitFailed;
    }
    return kExitOK;
  }
  io.err << "ironwharf: unknown command " << base::Quote(word) << "\n\n" << UsageText() << std::flush;
  return kExitUsage;
}

}  // namespace ironwharf::cli
