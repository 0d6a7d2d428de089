// Adapting a tunnel to development servers that turn away requests that do not look local:
// the host fallback (Vite and webpack refuse unknown Host names), the Next.js origin layer
// (Next.js refuses its internal resources to pages of another origin), the tests that explain a
// refusal no layer could avoid, and the notices that tell the user what changed.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/url/url_view.hpp>

#include "internal/agent/records.h"
#include "internal/net/http.h"

namespace ironwharf::agent {

// Raises a notice about a tunnel; given the visitor's (public) host.
using HostCallback = std::function<void(const std::string& host)>;

// How the answer of a development server that refuses a Host begins: Vite, webpack dev server.
inline constexpr std::array<std::string_view, 2> kHostRefusalSignatures = {
    "Blocked request. This host (",
    "Invalid Host header",
};
// How many bytes of a 403 answer are read to recognise a host refusal: the longest signature.
inline constexpr size_t kSniffLength = [] {
  size_t n = 0;
  for (auto s : kHostRefusalSignatures) n = s.size() > n ? s.size() : n;
  return n;
}();
// The whole body with which Next.js refuses a foreign origin.
inline constexpr std::string_view kNextRefusalBody = "Unauthorized";

// Reads up to n bytes of the answer's body and puts them back in front of the rest, so that a
// later reader gets the body whole and closing it closes the body the service sent. A read error
// ends the reading early; the error comes back to whoever reads past the returned bytes.
std::string sniffBody(net::Response& res, size_t n);

// Turns a 403 whose body begins with a host refusal into a switch of the tunnel to the local
// service's own Host, and repeats the request that way when it has no body.
class hostFallback final : public net::RoundTripper {
 public:
  hostFallback(std::shared_ptr<net::RoundTripper> base, tunnel& t, HostCallback switched)
      : base_(std::move(base)), t_(&t), switched_(std::move(switched)) {}
  base::Result<net::Response> RoundTrip(net::Request& req) override;

 private:
  std::shared_ptr<net::RoundTripper> base_;
  tunnel* t_;
  HostCallback switched_;
};

// Sends the Next.js internal requests of the tunnel's own pages with the local origin once
// Next.js has refused one of them.
class nextOrigin final : public net::RoundTripper {
 public:
  nextOrigin(std::shared_ptr<net::RoundTripper> base, tunnel& t, HostCallback adopted)
      : base_(std::move(base)), t_(&t), adopted_(std::move(adopted)) {}
  base::Result<net::Response> RoundTrip(net::Request& req) override;
  // A copy of req (same stop signal) whose Origin is the upstream's scheme, "://localhost" and
  // the upstream's port when it has one.
  net::Request asLocal(const net::Request& req) const;

 private:
  std::shared_ptr<net::RoundTripper> base_;
  tunnel* t_;
  HostCallback adopted_;
};

// The public host when the request is a Next.js internal request from a page of the tunnel's own
// public host (Origin's host and port equal X-Forwarded-Host, else Host, ignoring case); else "".
std::string ownOrigin(const net::Request& req);
// True for the paths of the Next.js dev server's internal resources, except its image and media
// paths.
bool nextInternal(std::string_view path);
// True for the error our client reports when a server answers with the bare word "Unauthorized"
// instead of an HTTP response, as the Next.js dev server does to a refused hot-reload connection.
bool nextRefusedSocket(const base::Error& err);

// The host without its port; for a bracketed IPv6 address, without the brackets. A text that
// does not split into host and port comes back unchanged.
std::string hostOnly(std::string_view host);

// The notices.
std::string hostSwitchNotice(boost::urls::url_view upstream, std::string_view public_host);
std::string nextOriginNotice(boost::urls::url_view upstream, std::string_view public_host);
std::string nextNotice(std::string_view public_host);

}  // namespace ironwharf::agent
