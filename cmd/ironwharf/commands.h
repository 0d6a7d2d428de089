// The table of command words and their handlers. A new command is one line in commands.cpp.
#pragma once

#include <span>

#include "cmd/ironwharf/dispatch.h"

namespace ironwharf::cli {

std::span<const Command> Commands();

}  // namespace ironwharf::cli
