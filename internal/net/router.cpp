/*
 * Registers method-and-path patterns as parsed routes and sends each request to one of them.
 * Handle splits a pattern into literal and wildcard segments and appends the route to routes_ in
 * registration order. Serve first redirects unclean paths, then splits the request path into
 * decoded segments. It then tests every route with Match, picks among the matches with
 * MoreSpecific, and runs Match again on the winner to fill the request's path values. Routes whose
 * path matches but whose method does not only add to the Allow list of a 405.
 */
#include "internal/net/router.h"

#include <algorithm>

#include <boost/url/decode_view.hpp>
#include <boost/url/pct_string_view.hpp>
#include <fmt/format.h>

#include "internal/base/format.h"

namespace ironwharf::net {

namespace {

// Percent-decodes one segment; text with a malformed escape such as "%zz" is returned as it came.
std::string Decode(std::string_view s) {
  auto pv = boost::urls::make_pct_string_view(s);
  if (!pv) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (char c : **pv) out += c;  // decode_view of the segment
  return out;
}

// The path's segments, each decoded on its own (so "%2F" stays inside its segment).
std::vector<std::string> Split(std::string_view escaped_path) {
  std::vector<std::string> segs;
  // "/" gives {""} and "/a/" gives {"a", ""}; that trailing empty segment is what lets a subtree
  // route match its own prefix plus a slash.
  if (escaped_path.empty() || escaped_path[0] != '/') return {""};
  size_t i = 1;
  for (;;) {
    size_t j = escaped_path.find('/', i);
    segs.push_back(Decode(escaped_path.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i)));
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return segs;
}

// Uppercase letters only: "get" and "M-SEARCH" are both refused.
bool IsMethodToken(std::string_view m) {
  if (m.empty()) return false;
  return std::all_of(m.begin(), m.end(), [](char c) { return std::isupper(static_cast<unsigned char>(c)); });
}

}  // namespace

// Works on the still-escaped path, so only literal "." and ".." go; ".." at the root is dropped.
// Example: "/a/../b/" keeps only "b" and the trailing slash, giving "/b/", while "/a/.." empties
// the list and gives "/".
std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::vector<std::string_view> out;
  size_t i = 0;
  bool trailing = p.back() == '/';
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!out.empty()) out.pop_back();
      continue;
    }
    out.push_back(seg);
  }
  std::string res;
  for (auto seg : out) {
    res += '/';
    res += seg;
  }
  // Checked before the trailing slash is added, so "/./" gives "/" and not "//".
  if (res.empty()) return "/";
  if (trailing) res += '/';
  return res;
}

Error Router::Handle(std::string_view pattern, Handler handler) {
  Route r;
  std::string_view path = pattern;
  // Text before the first space is the method; without a space the route answers every method.
  if (size_t sp = pattern.find(' '); sp != std::string_view::npos) {
    r.method = std::string(pattern.substr(0, sp));
    path = base::TrimSpace(pattern.substr(sp + 1));
    if (!IsMethodToken(r.method)) return Error::New(fmt::format("bad method in pattern {}", base::Quote(pattern)));
  }
  if (path.empty() || path[0] != '/') {
    return Error::New(fmt::format("pattern {} does not start with /", base::Quote(pattern)));
  }
  r.path = std::string(path);
  r.subtree = path.back() == '/';
  std::vector<std::string_view> raw;
  size_t i = 1;
  // The <= makes a trailing slash yield a last empty piece, which is popped below for subtrees;
  // "/" alone thus ends with no segments.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    raw.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  if (r.subtree) raw.pop_back();  // the empty segment after the final slash
  for (size_t k = 0; k < raw.size(); ++k) {
    std::string_view s = raw[k];
    Segment seg;
    if (s.size() >= 2 && s.front() == '{' && s.back() == '}') {
      std::string_view name = s.substr(1, s.size() - 2);
      if (name.ends_with("...")) {
        // A rest wildcard must be the last segment and cannot be followed by a slash, so
        // "/{p...}/" is refused.
        if (k + 1 != raw.size() || r.subtree) {
          return Error::New(fmt::format("{{...}} wildcard not at the end of pattern {}", base::Quote(pattern)));
        }
        seg.rest = true;
        name.remove_suffix(3);
      }
      if (name.empty()) return Error::New(fmt::format("empty wildcard in pattern {}", base::Quote(pattern)));
      seg.wildcard = true;
      seg.text = std::string(name);
    } else {
      if (s.find('{') != std::string_view::npos || s.find('}') != std::string_view::npos) {
        return Error::New(fmt::format("bad wildcard segment in pattern {}", base::Quote(pattern)));
      }
      if (s.empty() && k + 1 != raw.size()) {
        return Error::New(fmt::format("empty segment in pattern {}", base::Quote(pattern)));
      }
      seg.text = Decode(s);
    }
    r.segments.push_back(std::move(seg));
  }
  // Duplicates are compared on the method and the path text as written.
  for (const auto& other : routes_) {
    if (other.method == r.method && other.path == r.path) {
      return Error::New(fmt::format("pattern {} is registered twice", base::Quote(pattern)));
    }
  }
  r.handler = std::move(handler);
  routes_.push_back(std::move(r));
  return {};
}

// A subtree needs at least one segment past its prefix, even an empty one; a rest route needs its
// fixed prefix; any other route needs exactly that many segments. Example: "/dl/{path...}" matches
// "/dl" with an empty path, but "/static/" does not match "/static".
bool Router::Match(const Route& route, const std::vector<std::string>& segs,
                   std::vector<std::pair<std::string, std::string>>* values) {
  const auto& ps = route.segments;
  bool rest = !ps.empty() && ps.back().rest;
  size_t fixed = rest ? ps.size() - 1 : ps.size();
  if (route.subtree) {
    if (segs.size() <= fixed) return false;
  } else if (rest) {
    if (segs.size() < fixed) return false;
  } else if (segs.size() != fixed) {
    return false;
  }
  for (size_t i = 0; i < fixed; ++i) {
    if (ps[i].wildcard) {
      // A one-segment wildcard never takes an empty segment, so "/api/requests/" skips "{id}".
      if (segs[i].empty()) return false;
    } else if (ps[i].text != segs[i]) {
      return false;
    }
  }
  if (values) {
    values->clear();
    for (size_t i = 0; i < fixed; ++i) {
      if (ps[i].wildcard) values->emplace_back(ps[i].text, segs[i]);
    }
    // The rest value is the decoded segments joined by "/": "/dl/a/b/c" gives "a/b/c".
    if (rest) {
      std::string tail;
      for (size_t i = fixed; i < segs.size(); ++i) {
        if (i > fixed) tail += '/';
        tail += segs[i];
      }
      values->emplace_back(ps.back().text, tail);
    }
  }
  return true;
}

// True when a is the more specific of two routes that both match a request.
bool Router::MoreSpecific(const Route& a, const Route& b) {
  // The first position where one route has a literal and the other a wildcard decides, for the
  // literal; next a non-subtree beats a subtree, then more segments win, then a named method beats
  // any-method. A full tie returns false, so Serve keeps the route registered first.
  size_t n = std::min(a.segments.size(), b.segments.size());
  for (size_t i = 0; i < n; ++i) {
    bool wa = a.segments[i].wildcard, wb = b.segments[i].wildcard;
    if (wa != wb) return !wa;
  }
  if (a.subtree != b.subtree) return !a.subtree;
  if (a.segments.size() != b.segments.size()) return a.segments.size() > b.segments.size();
  return !a.method.empty() && b.method.empty();
}

// CONNECT and empty paths skip cleaning; the redirect keeps the query, and only GET gets the HTML
// body.
void Router::Serve(ResponseWriter& w, Request& r) const {
  std::string_view path = r.url.encoded_path();
  if (r.method != "CONNECT" && !path.empty()) {
    std::string clean = CleanPath(path);
    if (clean != path) {
      std::string location = clean;
      if (r.url.has_query()) {
        location.push_back('?');
        location.append(r.url.encoded_query());
      }
      w.Header().Set("Location", location);
      w.Header().Set("Content-Type", "text/html; charset=utf-8");
      w.WriteHeader(301);
      if (r.method == "GET") (void)w.Write(fmt::format("<a href=\"{}\">Moved Permanently</a>.\n\n", location));
      return;
    }
  }
  std::vector<std::string> segs = Split(path.empty() ? std::string_view("/") : path);
  // Dot segments written with escapes ("%2e%2e") are not cleaned away above; no route may see
  // them as names.
  for (const auto& s : segs) {
    if (s == "." || s == "..") {
      NotFound(w, r);
      return;
    }
  }
  const Route* best = nullptr;
  std::vector<std::string> allowed;
  // A route matching the path but not the method adds its method to Allow, and GET adds HEAD too.
  for (const auto& route : routes_) {
    if (!Match(route, segs, nullptr)) continue;
    bool method_ok = route.method.empty() || route.method == r.method ||
                     (route.method == "GET" && r.method == "HEAD");
    if (!method_ok) {
      allowed.push_back(route.method);
      if (route.method == "GET") allowed.push_back("HEAD");
      continue;
    }
    if (!best || MoreSpecific(route, *best)) best = &route;
  }
  if (best) {
    // Path values are filled for the winner only.
    Match(*best, segs, &r.path_values);
    best->handler(w, r);
    return;
  }
  if (!allowed.empty()) {
    // Sorting and merging list a method once even when several routes share it.
    std::sort(allowed.begin(), allowed.end());
    allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());
    std::string allow;
    for (const auto& m : allowed) {
      if (!allow.empty()) allow += ", ";
      allow += m;
    }
    w.Header().Set("Allow", allow);
    WriteError(w, "Method Not Allowed", 405);
    return;
  }
  NotFound(w, r);
}

}  // namespace ironwharf::net
