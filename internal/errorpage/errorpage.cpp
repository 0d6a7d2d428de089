#include "internal/errorpage/errorpage.h"

#include <fmt/format.h>

namespace ironwharf::errorpage {

namespace {

constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; style-src 'unsafe-inline'; img-src data:; base-uri 'none'; "
    "form-action 'none'; frame-ancestors 'none'";

}  // namespace

bool wantsHTML(const base::HeaderMap& request_header) {
  const auto* lines = request_header.Values("Accept");
  if (!lines) return false;
  for (const auto& line : *lines) {
    if (line.find("text/html") != std::string::npos) return true;
  }
  return false;
}

std::string hostOnly(std::string_view host) {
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

  View v{
      .page = p,
      .host = hostOnly(host),
      .refresh = method == "GET" ? p.retry : 0,
      .status_tx = std::string(StatusText(p.status)),
  };
  auto html = render(v);
  if (!html) return plain();

  a.header.Set("Content-Type", "text/html; charset=utf-8");
  a.header.Set("Content-Security-Policy", kContentSecurityPolicy);
  a.header.Set("Referrer-Policy", "no-referrer");
  a.body = std::move(*html);
  return a;
}

std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Content";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

}  // namespace ironwharf::errorpage
