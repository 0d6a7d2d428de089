// Who may reach a tunnel: allow entries (an IP address, a CIDR range, or the name of a network
// the server knows) turned into address ranges, the check of a visitor's address against them,
// and the text that tells the agent which limit applies.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "tools/devserver/options.h"

namespace ironwharf::devserver {

// An address range. IPv4 is kept in its IPv4-mapped IPv6 form, so one comparison serves both.
struct Prefix {
  std::array<uint8_t, 16> addr{};
  int bits = 0;  // of the 128
  bool Contains(const std::array<uint8_t, 16>& ip) const;
};

// "203.0.113.7", "10.0.0.0/8", "2001:db8::/32", "::1". Host bits past the prefix are ignored.
base::Result<Prefix> ParsePrefix(std::string_view text);
// An address as the socket layer writes it, without port; IPv4-mapped IPv6 counts as IPv4.
base::Result<std::array<uint8_t, 16>> ParseIP(std::string_view text);

struct AllowRule {
  std::string text;              // the entry without surrounding blanks
  std::vector<Prefix> prefixes;  // empty for a network this server does not know
  bool named = false;            // a network name rather than an address
  std::vector<std::string> ranges;  // for a known named network, its ranges as configured
};

// Entries that look like an address (a colon, or only digits and dots, before any "/") must
// parse as one; everything else names a network, which matches only when it is among
// `networks` (names compared without regard to case). Errors name the entry.
base::Result<std::vector<AllowRule>> ParseAllow(const std::vector<std::string>& entries,
                                                const std::vector<NamedNetwork>& networks);

// True when there are no rules, or when one of them contains the address. An address that
// does not parse matches nothing.
bool Allowed(const std::vector<AllowRule>& rules, std::string_view ip);

// The welcome's description of the limit: "only 10.0.0.0/8, Office VPN (10.1.0.0/16)";
// an unknown network reads "Lab (unknown here, admits nobody)". Empty without rules.
std::string AccessText(const std::vector<AllowRule>& rules);

}  // namespace ironwharf::devserver
