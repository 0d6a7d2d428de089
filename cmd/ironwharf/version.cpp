/*
 * Gives the version the build defines; #error stops a build that lacks it.
 */
#include "cmd/ironwharf/usage.h"

#ifndef IRONWHARF_VERSION
#error "the build defines IRONWHARF_VERSION from the project version"
#endif

namespace ironwharf::cli {

std::string_view Version() { return IRONWHARF_VERSION; }

}  // namespace ironwharf::cli
