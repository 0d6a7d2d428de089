/*
 * Turns the target from a request line into a parsed URL and chooses the grammar by the target's
 * shape. "*" yields an empty URL. For CONNECT, a target without a leading "/" is read as an
 * authority that may not carry userinfo. A leading "/" selects origin form, and anything else is
 * read as an absolute URI. Origin and absolute forms are parsed as sent first, and only on failure
 * again after percent-escaping bytes outside a fixed URL character set. RequestURI goes the other
 * way and rebuilds path-and-query text from a URL.
 */
#include "internal/net/target.h"

#include <boost/url/authority_view.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "internal/base/format.h"

namespace ironwharf::net {

using base::Error;

namespace {

// '%' is kept so escapes already present pass through unchanged; a malformed one such as "%zz"
// therefore stays malformed and the second parse fails as well.
bool KeepInTarget(unsigned char c) {
  if (std::isalnum(c)) return true;
  switch (c) {
    case '-': case '.': case '_': case '~': case '!': case '$': case '&': case '\'': case '(':
    case ')': case '*': case '+': case ',': case ';': case '=': case ':': case '@': case '/':
    case '?': case '%':
      return true;
    default:
      return false;
  }
}

std::string EscapeLoose(std::string_view t) {
  std::string out;
  out.reserve(t.size() + 16);
  for (unsigned char c : t) {
    if (KeepInTarget(c)) {
      out += static_cast<char>(c);
    } else {
      // Each other byte becomes '%' plus two upper-case hex digits: a space (0x20) becomes "%20",
      // byte 0xE9 becomes "%E9".
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

template <class Parse>
base::Result<boost::urls::url> ParseLoose(std::string_view target, Parse parse) {
  auto r = parse(target);
  if (r) return boost::urls::url(*r);
  std::string escaped = EscapeLoose(target);
  auto r2 = parse(escaped);
  if (r2) return boost::urls::url(*r2);
  return base::Fail(Error::New("invalid request target " + base::Quote(target)));
}

}  // namespace

base::Result<boost::urls::url> ParseRequestTarget(std::string_view method, std::string_view target) {
  if (target.empty()) return base::Fail(Error::New("empty request target"));
  // A default url has an empty path and no query, which RequestURI renders as "/".
  if (target == "*") return boost::urls::url();
  if (method == "CONNECT" && target[0] != '/') {
    boost::urls::url u;
    try {
      auto a = boost::urls::parse_authority(target);
      // Userinfo is refused even when the authority parses, so "user@host:443" fails like a
      // malformed target.
      if (!a || a->has_userinfo()) return base::Fail(Error::New("invalid CONNECT target"));
      u.set_encoded_authority(a->buffer());
    } catch (const std::exception&) {
      return base::Fail(Error::New("invalid CONNECT target"));
    }
    return u;
  }
  if (target[0] == '/') {
    return ParseLoose(target, [](std::string_view s) { return boost::urls::parse_origin_form(s); });
  }
  return ParseLoose(target, [](std::string_view s) { return boost::urls::parse_absolute_uri(s); });
}

std::string RequestURI(const boost::urls::url_view_base& u) {
  std::string_view path = u.encoded_path();
  std::string_view query = u.encoded_query();
  std::string out;
  out.reserve(path.size() + query.size() + 2);
  if (path.empty()) out.push_back('/');
  out.append(path);
  if (u.has_query()) {
    out.push_back('?');
    out.append(query);
  }
  return out;
}

}  // namespace ironwharf::net
