// The HTML error page: a fixed, self-contained document (no scripts, no external resources,
// inline styles and vector pictures) into which every value is inserted escaped.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/errorpage/page.h"

namespace ironwharf::errorpage {

// What the page is rendered from: the page and three values taken from the request.
struct View {
  Page page;
  std::string host;       // the request's host as hostOnly gives it
  int refresh = 0;        // seconds until the page reloads itself; 0 for never
  std::string status_tx;  // the reason phrase of page.status; empty for a code without one
};

// Escapes text for HTML element content and for attribute values in double quotes:
// & < > " ' become character references, a NUL byte becomes U+FFFD.
std::string EscapeHTML(std::string_view s);

// The complete HTML document for the view, or the error that stopped the rendering.
base::Result<std::string> RenderPage(const View& v);

}  // namespace ironwharf::errorpage
