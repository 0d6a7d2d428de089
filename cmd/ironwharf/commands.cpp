#include "cmd/ironwharf/commands.h"

#include <vector>

#include "cmd/ironwharf/account.h"
#include "cmd/ironwharf/run.h"
#include "cmd/ironwharf/start_command.h"
#include "cmd/ironwharf/update.h"

namespace ironwharf::cli {

std::span<const Command> Commands() {
  // "help", "-h", "--help" and "version" are answered by the dispatcher itself. Register each
  // command as {"word", handler}, with handler of the type Handler.
  static const std::vector<Command> table = {
      {"http", runHTTP},
      {"login", runLogin},
      {"logout", runLogout},
      {"server", runServer},
      {"start", runStart},
      {"update", runUpdate},
  };
  return table;
}

}  // namespace ironwharf::cli
