/*
 * Implements the guard's two address tests. loopbackHost drops a port, letter case and brackets,
 * then accepts "localhost" or a loopback literal. originMatchesHost parses the Origin and compares
 * its host and port text with the request's Host.
 */
#include "internal/inspector/host_check.h"

#include <arpa/inet.h>

#include <cstring>
#include <string>

#include <boost/url/parse.hpp>

#include "internal/base/header.h"
#include "internal/net/tcp.h"

namespace ironwharf::inspector {

namespace {

bool loopbackIP(const std::string& text) {
  in_addr v4{};
  // inet_pton with AF_INET takes only the four-part dotted form, so "127.1", "2130706433" and
  // "0x7f.0.0.1" fall through and are rejected.
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    // s_addr is in network byte order, so byte 0 is the first octet, and any 127.x.x.x address
    // passes.
    return reinterpret_cast<const unsigned char*>(&v4.s_addr)[0] == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  // In ::ffff:a.b.c.d form the IPv4 address sits in bytes 12 to 15, so byte 12 is its first octet.
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

}  // namespace

bool loopbackHost(std::string_view host) {
  std::string h(host);
  // When the value does not split, as with a bare "::1", the whole value is tested.
  if (auto split = net::SplitHostPort(host)) h = split->first;
  h = base::ToLower(h);
  // Brackets are stripped from both ends. A value made only of brackets, such as "[]", or an empty
  // value is rejected here.
  size_t begin = h.find_first_not_of("[]");
  if (begin == std::string::npos) return false;
  h = h.substr(begin, h.find_last_not_of("[]") + 1 - begin);
  if (h == "localhost") return true;
  return loopbackIP(h);
}

bool originMatchesHost(std::string_view origin, std::string_view host) {
  auto url = boost::urls::parse_uri_reference(origin);
  if (!url) return false;
  // No normalising is done, so letter case and an omitted or different port all fail the match.
  return url->encoded_host_and_port() == host;
}

}  // namespace ironwharf::inspector
