// The ironwharf program: hands its arguments to the dispatcher and exits with its status.
#include <iostream>
#include <string>
#include <vector>

#include "cmd/ironwharf/commands.h"
#include "cmd/ironwharf/dispatch.h"
#include "cmd/ironwharf/patterns.h"

int main(int argc, char** argv) {
  using namespace ironwharf::cli;
  // Compile the shared patterns before any command runs.
  TunnelNamePattern();
  VariableReferencePattern();

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  Io io{std::cin, std::cout, std::cerr};
  int status = Dispatch(args, Commands(), io);
  std::cout.flush();
  return status;
}
