// Writing an error page as the complete HTTP response: the HTML page for browsers, one line of
// plain text for every other client, with the headers that keep the answer out of caches.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/header.h"
#include "internal/errorpage/page.h"
#include "internal/net/http.h"
#include "internal/errorpage/template.h"

namespace ironwharf::errorpage {

// Writes the page as the complete response to r: HTML when the request accepts it, else the
// plain-text line. Nothing may have been written to w before. Write errors are not reported
// (the visitor may be gone). Safe to call from any number of threads at once.
void Write(net::ResponseWriter& w, const net::Request& r, const Page& p);

// True when an Accept line of the request contains "text/html" (case-sensitive).
bool wantsHTML(const net::Request& r);

// The response for a page: status, header fields in the order they are set, and the body.
struct Answer {
  int status = 0;
  base::HeaderMap header;
  std::string body;
};

// Renders the HTML form of a page. RenderPage, unless a test wants rendering to fail.
using Renderer = std::function<base::Result<std::string>(const View&)>;

// The whole answer to a request with the given method, host and header fields. Rendering happens
// in memory before anything is sent; if it fails the answer is the plain-text form.
Answer Compose(const Page& p, std::string_view method, std::string_view host,
               const base::HeaderMap& request_header, const Renderer& render = RenderPage);

// True when an Accept line of the request contains "text/html" (case-sensitive).
bool wantsHTML(const base::HeaderMap& request_header);

// The host without its port, in lower case. The port runs from the last colon on, and is cut off
// only when that colon is not the first character and no "]" follows it.
std::string hostOnly(std::string_view host);

}  // namespace ironwharf::errorpage
