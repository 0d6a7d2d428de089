// GCC 12 with the sanitizers reports a false maybe-uninitialized inside std::regex's pattern
// compiler (in std::function's copy); the warning is switched off for this file only.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "cmd/ironwharf/patterns.h"

namespace ironwharf::cli {

const std::regex& TunnelNamePattern() {
  static const std::regex re(kTunnelNamePattern.data(), kTunnelNamePattern.size());
  return re;
}

const std::regex& VariableReferencePattern() {
  static const std::regex re(kVariableReferencePattern.data(), kVariableReferencePattern.size());
  return re;
}

bool IsTunnelName(std::string_view name) {
  return std::regex_match(name.begin(), name.end(), TunnelNamePattern());
}

}  // namespace ironwharf::cli
