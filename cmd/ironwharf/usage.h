// The usage text that help, a missing or unknown command word and every flag error print, and
// the program's version.
#pragma once

#include <string_view>

namespace ironwharf::cli {

// The whole usage text (2,335 bytes, ending with a newline).
std::string_view UsageText();

// The program's version ("0.1.0"), fixed by the build from the project version.
std::string_view Version();

}  // namespace ironwharf::cli
