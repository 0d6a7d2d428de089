/*
 * Turns allow entries into 16-byte address prefixes and checks visitors' addresses against them.
 * ParseIP reads an address into IPv6 form. Surrounding brackets are allowed, and IPv4 goes into
 * the mapped ::ffff:0:0/96 range. ParsePrefix adds a length and shifts IPv4 lengths by 96, so
 * Prefix::Contains compares one layout for both families. ParseAllow sorts each trimmed entry into
 * an address or a network name and resolves names against the configured networks. Allowed and
 * AccessText then only read the resulting rules.
 */
#include "tools/devserver/rules.h"

#include <arpa/inet.h>

#include <cctype>
#include <charconv>
#include <cstring>

#include "internal/base/format.h"
#include "internal/base/header.h"

namespace ironwharf::devserver {

using base::Error;
using base::Fail;
using base::Result;

bool Prefix::Contains(const std::array<uint8_t, 16>& ip) const {
  // Whole bytes are compared first, then the leftover high bits of the next byte. With bits 0
  // nothing is compared and every address is inside. With bits 128, full is 16 and no leftover
  // byte is read.
  int full = bits / 8, rest = bits % 8;
  for (int i = 0; i < full; ++i) {
    if (ip[i] != addr[i]) return false;
  }
  if (rest == 0) return true;
  // For rest 3 the mask is 0xe0: 0xff << 5 is 0x1fe, cut to its low byte.
  uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (ip[full] & mask) == (addr[full] & mask);
}

Result<std::array<uint8_t, 16>> ParseIP(std::string_view text) {
  std::string s(text);
  // Brackets around an IPv6 literal, as in "[::1]", are dropped. A lone bracket stays and fails
  // both parses.
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  std::array<uint8_t, 16> out{};
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    // a.b.c.d becomes ::ffff:a.b.c.d. These are the same bytes inet_pton gives for the mapped IPv6
    // text, so both spellings match alike.
    out[10] = out[11] = 0xff;
    std::memcpy(out.data() + 12, &v4, 4);
    return out;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::memcpy(out.data(), &v6, 16);
    return out;
  }
  return Fail(Error::New("not an IP address: " + base::Quote(text)));
}

Result<Prefix> ParsePrefix(std::string_view text) {
  auto invalid = [&] { return Fail(Error::New(base::Quote(text) + " is not a valid address or network")); };
  std::string_view ip = text, len;
  bool has_len = false;
  if (size_t slash = text.find('/'); slash != std::string_view::npos) {
    ip = text.substr(0, slash);
    len = text.substr(slash + 1);
    has_len = true;
  }
  if (ip.find('%') != std::string_view::npos) return invalid();  // no zones
  auto addr = ParseIP(ip);
  if (!addr) return invalid();
  // The family is read from the text: without a colon the address was IPv4. A mapped address
  // written in IPv6 form keeps a 128-bit length.
  bool v4 = ip.find(':') == std::string_view::npos;
  int max_bits = v4 ? 32 : 128;
  int bits = max_bits;
  if (has_len) {
    // Refuses an empty length, a leading zero ("08", while "0" passes) and more than three digits.
    // The three-digit limit also keeps from_chars clear of overflow.
    if (len.empty() || len.size() > 3 || (len.size() > 1 && len[0] == '0')) return invalid();
    auto [p, ec] = std::from_chars(len.data(), len.data() + len.size(), bits);
    if (ec != std::errc() || p != len.data() + len.size() || bits < 0 || bits > max_bits) return invalid();
  }
  Prefix pf;
  pf.addr = *addr;
  pf.bits = v4 ? bits + 96 : bits;
  return pf;
}

namespace {

// An entry is taken for an address when the part before any "/" holds a colon (IPv6), or
// holds only digits and dots (IPv4). Names of networks hold neither.
bool LooksLikeAddress(std::string_view s) {
  // Without a slash, find gives npos and substr keeps the whole entry.
  std::string_view head = s.substr(0, s.find('/'));
  if (head.find(':') != std::string_view::npos) return true;
  return !head.empty() && head.find_first_not_of("0123456789.") == std::string_view::npos;
}

}  // namespace

Result<std::vector<AllowRule>> ParseAllow(const std::vector<std::string>& entries,
                                          const std::vector<NamedNetwork>& networks) {
  std::vector<AllowRule> rules;
  for (const auto& entry : entries) {
    AllowRule rule;
    rule.text = std::string(base::TrimSpace(entry));
    // An entry of only blanks is an error, not a rule that admits nobody.
    if (rule.text.empty()) return Fail(Error::New("an empty value to allow"));
    if (LooksLikeAddress(rule.text)) {
      auto p = ParsePrefix(rule.text);
      // A malformed address fails the whole list with ParsePrefix's error; it is never retried as
      // a name.
      if (!p) return Fail(p.error());
      rule.prefixes.push_back(*p);
    } else {
      // A name with no matching network keeps no prefixes, so it admits nobody while still
      // counting as a rule.
      rule.named = true;
      for (const auto& net : networks) {
        // Configured names are trimmed before the case-blind comparison. Only the first network
        // with a matching name is used, through the break below.
        if (!base::EqualFold(base::TrimSpace(net.name), rule.text)) continue;
        for (const auto& r : net.ranges) {
          auto p = ParsePrefix(r);
          // A bad range in a configured network fails the parse, wrapped with that network's name.
          if (!p) return Fail(Error::Wrap("network " + base::Quote(net.name), p.error()));
          rule.prefixes.push_back(*p);
          rule.ranges.push_back(r);
        }
        break;
      }
    }
    rules.push_back(std::move(rule));
  }
  return rules;
}

bool Allowed(const std::vector<AllowRule>& rules, std::string_view ip) {
  // Without rules every visitor is admitted, even one whose address would not parse.
  if (rules.empty()) return true;
  auto addr = ParseIP(ip);
  if (!addr) return false;
  for (const auto& rule : rules) {
    for (const auto& p : rule.prefixes) {
      if (p.Contains(*addr)) return true;
    }
  }
  return false;
}

std::string AccessText(const std::vector<AllowRule>& rules) {
  if (rules.empty()) return "";
  std::string out = "only ";
  for (size_t i = 0; i < rules.size(); ++i) {
    const AllowRule& r = rules[i];
    if (i > 0) out += ", ";
    out += r.text;
    if (!r.named) continue;
    // Also reached by a known network configured with no ranges, since that too leaves prefixes
    // empty.
    if (r.prefixes.empty()) {
      out += " (unknown here, admits nobody)";
      continue;
    }
    out += " (";
    for (size_t j = 0; j < r.ranges.size(); ++j) {
      if (j > 0) out += ", ";
      out += r.ranges[j];
    }
    out += ")";
  }
  return out;
}

}  // namespace ironwharf::devserver
