// The request router: method and path patterns ("GET /api/requests/{id}") with one-segment
// wildcards and subtree patterns ending in "/" ("GET /" takes every path no other route takes).
// The most specific matching pattern wins; GET routes also answer HEAD.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/net/http.h"

namespace ironwharf::net {

class Router {
 public:
  // pattern: "[METHOD ]/path". A segment "{name}" matches one non-empty segment, "{name...}" as
  // the last segment matches the rest of the path. A path ending in "/" matches every path
  // below it. Registering the same method and path twice is an error.
  Error Handle(std::string_view pattern, Handler handler);

  // Serves a request: the best route's handler; 405 with Allow when the path has routes but none
  // for the method; 404 "404 page not found" when nothing matches. A path that is not in clean
  // form ("/a/../b", "//x") is redirected (301) to its clean form.
  void Serve(ResponseWriter& w, Request& r) const;
  Handler AsHandler() const {
    return [this](ResponseWriter& w, Request& r) { Serve(w, r); };
  }

 private:
  struct Segment {
    std::string text;  // literal (decoded) or wildcard name
    bool wildcard = false;
    bool rest = false;  // {name...}
  };
  struct Route {
    std::string method;  // empty: any
    std::string path;
    std::vector<Segment> segments;
    bool subtree = false;  // ends in "/"
    Handler handler;
  };
  static bool Match(const Route& route, const std::vector<std::string>& segs,
                    std::vector<std::pair<std::string, std::string>>* values);
  static bool MoreSpecific(const Route& a, const Route& b);
  std::vector<Route> routes_;
};

// path.Clean for URL paths: no "." or ".." segments, no doubled slashes, a trailing slash kept.
std::string CleanPath(std::string_view p);

}  // namespace ironwharf::net
