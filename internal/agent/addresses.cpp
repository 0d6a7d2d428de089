/*
 * Turns addresses typed by the user into URLs for the tunnel target and the tunnel server, and
 * explains in its error messages why the URL parser refused a text. ParseUpstream and serverURL
 * each add a default scheme when the text has no "://", then both go through ParseURL. When
 * parsing fails, ParseURL asks WhyNotURL for a reason, which checks the scheme, then forbidden
 * characters, then the port, in that order. agentEndpoint and HTTPBase start from serverURL and
 * rewrite its scheme, path, query or fragment. DialAddress and Reachable turn a parsed URL into
 * host:port and probe it with one TCP connect that is closed at once.
 */
#include "internal/agent/addresses.h"

#include <charconv>
#include <chrono>
#include <cstdint>

#include <boost/url/parse.hpp>
#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>
#include <fmt/format.h>

#include "internal/base/format.h"
#include "internal/base/header.h"
#include "internal/net/tcp.h"

namespace ironwharf::agent {

using base::Error;
using base::Fail;
using base::Result;

namespace {

// agentEndpoint puts this path in place of whatever path the server address had.
constexpr std::string_view kAgentPath = "/_ironwharf/agent";
// This is the bound passed to DialTCP in Reachable, and the tests expect a timeout once it runs
// out.
constexpr auto kProbeTimeout = std::chrono::seconds(1);

// A scheme must start with a letter; later characters may also be digits, '+', '-' or '.'.
bool IsSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return !first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.');
}

// True only when a nonempty run of scheme characters stands before the first colon. For example
// "://x" has its colon at 0, so it gives "missing protocol scheme".
bool HasScheme(std::string_view text) {
  size_t colon = text.find(':');
  if (colon == 0 || colon == std::string_view::npos) return false;
  for (size_t i = 0; i < colon; ++i) {
    if (!IsSchemeChar(text[i], i == 0)) return false;
  }
  return true;
}

// Characters that may stand nowhere in a URL, not even escaped by the user.
bool IsForbidden(unsigned char c) {
  // Control bytes, the blank and every byte from 0x7f up count as forbidden, so any non-ASCII byte
  // is reported.
  if (c <= 0x20 || c >= 0x7f) return true;
  return std::string_view("\"<>\\^`{|}").find(static_cast<char>(c)) != std::string_view::npos;
}

// The port part (with its colon) of the authority of text, for the message about a bad port;
// empty when there is none to show.
std::string_view PortOfAuthority(std::string_view text) {
  size_t start = text.find("://");
  if (start == std::string_view::npos) return {};
  std::string_view auth = text.substr(start + 3);
  auth = auth.substr(0, auth.find_first_of("/?#"));
  if (size_t at = auth.rfind('@'); at != std::string_view::npos) auth.remove_prefix(at + 1);
  if (!auth.empty() && auth.front() == '[') {
    size_t close = auth.find(']');
    if (close == std::string_view::npos) return {};
    auth.remove_prefix(close + 1);
  }
  size_t colon = auth.rfind(':');
  if (colon == std::string_view::npos) return {};
  return auth.substr(colon);
}

// An empty string counts as all digits, so an empty port ("host:") is never reported as a bad
// port.
bool IsAllDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string WhyNotURL(std::string_view text) {
  if (!HasScheme(text)) return "missing protocol scheme";
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (!IsForbidden(c)) continue;
    char32_t rune;
    size_t size;
    // When the forbidden byte starts a character that decodes, the whole character is quoted;
    // otherwise only that single byte is quoted.
    std::string_view ch = text.substr(i, base::DecodeRune(text.substr(i), rune, size) ? size : 1);
    return fmt::format("invalid character {} in URL", base::Quote(ch));
  }
  if (std::string_view port = PortOfAuthority(text); !port.empty() && !IsAllDigits(port.substr(1))) {
    return fmt::format("invalid port {} after host", base::Quote(port));
  }
  return "invalid URL";
}

Error ParseError(std::string_view text, std::string_view reason) {
  return Error::New(fmt::format("parse {}: {}", base::Quote(text), reason));
}

// "[+-]digits" as a whole number; the text of the number as read for the message.
bool IsWholeNumber(std::string_view s) {
  // The sign is optional, but at least one digit must follow, so "+" alone and "" are false.
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
  return !s.empty() && IsAllDigits(s);
}

// The number's decimal text ("+007" reads as 7), also for numbers too large for any integer.
std::string NumberText(std::string_view s) {
  // This expects s to be nonempty, as ParseUpstream only calls it on text that IsWholeNumber
  // accepted. Examples: "+007" gives "7", "-0" gives "0" and "-1" stays "-1".
  bool negative = false;
  if (s.front() == '+' || s.front() == '-') {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  size_t nz = s.find_first_not_of('0');
  std::string digits = nz == std::string_view::npos ? "0" : std::string(s.substr(nz));
  return (negative && digits != "0") ? "-" + digits : digits;
}

}  // namespace

Result<boost::urls::url> ParseURL(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return Fail(ParseError(text, WhyNotURL(text)));
  boost::urls::url u(*parsed);
  // After an authority the path is empty or begins with a slash; the parser lets
  // "host:abc" through as host "host", an empty port and the path "abc".
  if (u.has_authority()) {
    auto path = u.encoded_path();
    if (!path.empty() && path.front() != '/') return Fail(ParseError(text, WhyNotURL(text)));
  }
  u.set_scheme(base::ToLower(u.scheme()));
  return u;
}

Result<boost::urls::url> ParseUpstream(std::string_view target) {
  // Surrounding whitespace is trimmed here, unlike in serverURL.
  std::string text(base::TrimSpace(target));
  if (IsWholeNumber(text)) {
    int64_t n = 0;
    std::string_view digits = text;
    // from_chars does not accept a leading '+', so it is dropped here. A '-' stays and parses to a
    // negative n, which the n < 1 check refuses.
    if (digits.front() == '+') digits.remove_prefix(1);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // A 23-digit number overflows int64 and fails inside from_chars. NumberText still echoes its
    // digits, and "+0" is shown as "0".
    if (ec != std::errc() || end != digits.data() + digits.size() || n < 1 || n > 65535) {
      return Fail(Error::New(fmt::format("{} is not a valid port", NumberText(text))));
    }
    text = "localhost:" + text;
  }
  if (text.find("://") == std::string::npos) text = "http://" + text;
  auto u = ParseURL(text);
  if (!u) return u;
  auto scheme = u->scheme_id();
  if ((scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::https) || HostName(*u).empty()) {
    return Fail(Error::New(fmt::format("{} is not a port, a host or an http(s) URL", base::Quote(text))));
  }
  return u;
}

Result<boost::urls::url> serverURL(std::string_view address) {
  if (address.empty()) return Fail(Error::New("no tunnel server configured"));
  std::string text(address);
  // The address is not trimmed, so a leading blank ends up inside the URL and the parser refuses
  // it.
  if (text.find("://") == std::string::npos) text = "https://" + text;
  auto u = ParseURL(text);
  if (!u) return u;
  // ParseURL has already lower-cased the scheme, so "WSS" also matches "wss" here.
  std::string scheme(u->scheme());
  if (scheme == "ws") {
    u->set_scheme("http");
  } else if (scheme == "wss") {
    u->set_scheme("https");
  } else if (scheme != "http" && scheme != "https") {
    return Fail(Error::New(fmt::format("unsupported server scheme {}", base::Quote(scheme))));
  }
  return u;
}

Result<std::string> agentEndpoint(std::string_view address) {
  auto u = serverURL(address);
  if (!u) return Fail(u.error());
  u->set_scheme(u->scheme() == "https" ? "wss" : "ws");
  u->set_encoded_path(kAgentPath);
  return std::string(u->buffer());
}

Result<std::string> HTTPBase(std::string_view address) {
  auto u = serverURL(address);
  if (!u) return Fail(u.error());
  u->set_encoded_path("");
  u->remove_query();
  u->remove_fragment();
  return std::string(u->buffer());
}

bool isLoopback(std::string_view host) {
  // The comparison is exact and case-sensitive. Text with brackets, a port or a trailing dot fails
  // all three checks and gives false.
  if (host == "localhost") return true;
  if (auto v4 = boost::urls::parse_ipv4_address(host)) return v4->to_bytes()[0] == 127;
  if (auto v6 = boost::urls::parse_ipv6_address(host)) {
    if (v6->is_loopback()) return true;
    return v6->is_v4_mapped() && v6->to_bytes()[12] == 127;
  }
  return false;
}

std::string HostName(boost::urls::url_view u) { return u.host_address(); }

std::string Port(boost::urls::url_view u) { return u.has_port() ? std::string(u.port()) : std::string(); }

std::string DialAddress(boost::urls::url_view u) {
  std::string port = Port(u);
  if (port.empty()) port = u.scheme_id() == boost::urls::scheme::https ? "443" : "80";
  return net::JoinHostPort(HostName(u), port);
}

Error Reachable(const base::Stop& stop, boost::urls::url_view upstream) {
  auto conn = net::DialTCP(DialAddress(upstream), stop, kProbeTimeout);
  if (!conn) return conn.error();
  // The probe's result includes the close: an error from Close is returned as a failure.
  return (*conn)->Close();
}

}  // namespace ironwharf::agent
