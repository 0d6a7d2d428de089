// The two patterns the tunnel commands share: valid tunnel names, and ${NAME} references to
// environment variables in the project file. Compiled once, read-only afterwards.
#pragma once

#include <regex>
#include <string_view>

namespace ironwharf::cli {

// 1 to 63 lower-case ASCII letters, digits and hyphens, no hyphen at either end. Callers
// lower-case a name before matching it.
inline constexpr std::string_view kTunnelNamePattern = "^[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?$";
// A dollar sign, braces, and a name of letters, digits and underscores that does not start with
// a digit; group 1 is the name.
inline constexpr std::string_view kVariableReferencePattern = R"(\$\{([A-Za-z_][A-Za-z0-9_]*)\})";

const std::regex& TunnelNamePattern();
const std::regex& VariableReferencePattern();

// True when the whole of name matches the tunnel name pattern.
bool IsTunnelName(std::string_view name);

}  // namespace ironwharf::cli
