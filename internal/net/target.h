// Request targets as URLs: the server parses what a client sent leniently, the way browsers and
// robust servers do, and a client builds the target it sends from a URL.
#pragma once

#include <string>
#include <string_view>

#include <boost/url/url.hpp>

#include "internal/base/error.h"

namespace ironwharf::net {

// Parses a request target: "/path?query" (a relative URL), an absolute URL, "*", or for CONNECT
// "host:port". Bytes that may not stand in a URL but that clients send anyway (a "|", a "^" or
// a byte above 127 in a path) are percent-escaped first; a malformed escape ("%zz") fails.
base::Result<boost::urls::url> ParseRequestTarget(std::string_view method, std::string_view target);

// The origin-form target of a URL: its escaped path ("/" when empty) and "?query" when present.
std::string RequestURI(const boost::urls::url_view_base& u);

}  // namespace ironwharf::net
