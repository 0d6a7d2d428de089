/*
 * Turns a Page into a complete HTTP answer. Compose sets the no-store and nosniff fields for both
 * forms and uses wantsHTML on the Accept lines to pick the form. For HTML it renders in memory
 * through the given Renderer and falls back to the plain line when rendering fails. Write then
 * copies the composed answer onto the response writer.
 */
#include "internal/errorpage/errorpage.h"

#include <fmt/format.h>

namespace ironwharf::errorpage {

namespace {

constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; style-src 'unsafe-inline'; img-src data:; base-uri 'none'; "
    "form-action 'none'; frame-ancestors 'none'";

}  // namespace

void Write(net::ResponseWriter& w, const net::Request& r, const Page& p) {
  Answer a = Compose(p, r.method, r.host, r.header);
  // Header fields are copied into w before WriteHeader sends the status.
  for (const auto& [name, values] : a.header) w.Header().SetValues(name, values);
  w.WriteHeader(a.status);
  (void)w.Write(a.body);
}

bool wantsHTML(const net::Request& r) { return wantsHTML(r.header); }

bool wantsHTML(const base::HeaderMap& request_header) {
  const auto* lines = request_header.Values("Accept");
  if (!lines) return false;
  for (const auto& line : *lines) {
    if (line.find("text/html") != std::string::npos) return true;
  }
  return false;
}

std::string hostOnly(std::string_view host) {
  // For "[::1]:8080" the last colon is at 5 and ":8080" holds no "]", so the result is "[::1]".
  // For "[::1]" the tail ":1]" holds one, so nothing is cut. For ":8080" the colon is at 0 and is
  // kept.
  size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && colon > 0 &&
      host.substr(colon).find(']') == std::string_view::npos) {
    host = host.substr(0, colon);
  }
  return base::ToLower(host);
}

Answer Compose(const Page& p, std::string_view method, std::string_view host,
               const base::HeaderMap& request_header, const Renderer& render) {
  Answer a;
  a.status = p.status;
  a.header.Set("Cache-Control", "no-store");
  a.header.Set("X-Content-Type-Options", "nosniff");
  if (p.retry > 0) a.header.Set("Retry-After", fmt::format("{}", p.retry));

  auto plain = [&] {
    a.header.Set("Content-Type", "text/plain; charset=utf-8");
    a.body = p.plain + "\n";
    return a;
  };
  if (!wantsHTML(request_header)) return plain();

  // Only the exact method "GET" gets the self-reload; "get", "POST" and "HEAD" get 0.
  View v{
      .page = p,
      .host = hostOnly(host),
      .refresh = method == "GET" ? p.retry : 0,
      .status_tx = std::string(net::StatusText(p.status)),
  };
  auto html = render(v);
  // The HTML-only fields are set below this point, so the fallback carries just the shared fields
  // and the plain Content-Type.
  if (!html) return plain();

  a.header.Set("Content-Type", "text/html; charset=utf-8");
  a.header.Set("Content-Security-Policy", kContentSecurityPolicy);
  a.header.Set("Referrer-Policy", "no-referrer");
  a.body = std::move(*html);
  return a;
}

}  // namespace ironwharf::errorpage
