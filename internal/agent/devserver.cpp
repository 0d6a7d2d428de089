/*
 * Retries requests that a local dev server refused for naming the wrong host or origin.
 * hostFallback spots a 403 whose opening bytes match a host-refusal signature, sets the tunnel's
 * rewrite_host flag and resends without the public Host. nextOrigin spots a refused Next.js
 * internal request whose Origin is the public host, sets local_origin and resends with a localhost
 * Origin; later such requests then get that Origin at once. Both peek at the body through
 * sniffBody, and neither resends a request that has a body, so that request gets the refusal. The
 * notice functions build texts naming the upstream and the bare public host.
 */
#include "internal/agent/devserver.h"

#include <cstring>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "internal/agent/addresses.h"
#include "internal/base/header.h"
#include "internal/net/tcp.h"

namespace ironwharf::agent {

namespace {

using base::Error;
using base::Kind;
using base::Result;

// A body that gives back the bytes read ahead, then the rest of the body they came from.
class restoredBody final : public net::Body {
 public:
  // head_err is the error that stopped sniffBody early, and is empty when it read the full prefix.
  restoredBody(std::string head, Error head_err, std::shared_ptr<net::Body> rest)
      : head_(std::move(head)), head_err_(std::move(head_err)), rest_(std::move(rest)) {}

  // Serves head_ first, in pieces no larger than buf. Only after that does a stored error surface,
  // so a sniff that hit the end reports that end again instead of reading rest_.
  Result<size_t> Read(std::span<std::byte> buf) override {
    if (buf.empty()) return 0;
    if (pos_ < head_.size()) {
      size_t n = std::min(buf.size(), head_.size() - pos_);
      std::memcpy(buf.data(), head_.data() + pos_, n);
      pos_ += n;
      return n;
    }
    if (head_err_) return base::Fail(head_err_);
    return rest_->Read(buf);
  }
  Error Close() override { return rest_->Close(); }

 private:
  std::string head_;
  size_t pos_ = 0;
  Error head_err_;  // how the reading ahead ended, when it ended early (the end of data included)
  std::shared_ptr<net::Body> rest_;
};

bool isHostRefusal(std::string_view head) {
  for (auto sig : kHostRefusalSignatures) {
    if (head.starts_with(sig)) return true;
  }
  return false;
}

// Reads and drops at most limit bytes.
void discard(net::Body& body, size_t limit) {
  std::byte buf[1024];
  while (limit > 0) {
    auto n = body.Read(std::span(buf, std::min(limit, sizeof buf)));
    if (!n) return;
    limit -= *n;
  }
}

}  // namespace

// Swaps res.body for a restoredBody so callers still read the whole body. Example: n = 5 over a
// body of abc followed by its end gives head abc, and the new body yields abc, then the end.
std::string sniffBody(net::Response& res, size_t n) {
  std::string head(n, '\0');
  size_t got = 0;
  Error err;
  while (got < n) {
    auto r = res.body->Read(std::as_writable_bytes(std::span(head.data() + got, n - got)));
    if (!r) {
      err = r.error();
      break;
    }
    got += *r;
  }
  head.resize(got);
  res.body = std::make_shared<restoredBody>(head, err, std::move(res.body));
  return head;
}

Result<net::Response> hostFallback::RoundTrip(net::Request& req) {
  auto res = base_->RoundTrip(req);
  if (!res || res->status != 403 || req.host.empty()) return res;
  std::string head = sniffBody(*res, kSniffLength);
  if (!isHostRefusal(head)) return res;

  if (SetOnce(t_->rewrite_host) && switched_) switched_(req.host);
  // A body cannot be sent a second time: this one request gets the refusal.
  if (!net::Body::IsEmpty(req.body)) return res;

  // The refusal is drained by at most 4096 bytes and closed before the request is resent with an
  // empty host.
  discard(*res->body, 4096);
  res->body->Close();
  net::Request again = req;
  again.host.clear();
  return base_->RoundTrip(again);
}

net::Request nextOrigin::asLocal(const net::Request& req) const {
  net::Request local = req;
  // The Origin is the upstream's scheme with localhost, plus the port when Port gives one.
  std::string origin = std::string(t_->upstream.scheme()) + "://localhost";
  if (std::string port = Port(t_->upstream); !port.empty()) origin += ":" + port;
  local.header.Set("Origin", origin);
  return local;
}

Result<net::Response> nextOrigin::RoundTrip(net::Request& req) {
  std::string public_host = ownOrigin(req);
  if (public_host.empty()) return base_->RoundTrip(req);
  // After one refusal has been seen, requests skip the public Origin entirely.
  if (t_->local_origin.load()) {
    net::Request local = asLocal(req);
    return base_->RoundTrip(local);
  }

  auto res = base_->RoundTrip(req);
  bool refused = false;
  if (!res) {
    refused = nextRefusedSocket(res.error());
  } else if (res->status == 403) {
    // Reading one byte past the expected text keeps a body that only begins with it from matching.
    refused = sniffBody(*res, kNextRefusalBody.size() + 1) == kNextRefusalBody;
  }
  if (!refused) return res;

  if (SetOnce(t_->local_origin) && adopted_) adopted_(public_host);
  if (!net::Body::IsEmpty(req.body)) return res;
  if (res) res->body->Close();
  net::Request local = asLocal(req);
  return base_->RoundTrip(local);
}

// The public host is the first X-Forwarded-Host value, else req.host. It is returned only on an
// internal Next.js path whose first Origin has a host and port equal to it, ignoring case;
// otherwise the result is an empty string.
std::string ownOrigin(const net::Request& req) {
  const auto* origins = req.header.Values("Origin");
  if (!origins || origins->empty() || origins->front().empty()) return "";
  if (!nextInternal(req.url.path())) return "";
  std::string public_host;
  if (const auto* fwd = req.header.Values("X-Forwarded-Host"); fwd && !fwd->empty()) {
    public_host = fwd->front();
  } else {
    public_host = req.host;
  }
  if (public_host.empty()) return "";
  auto origin = boost::urls::parse_uri_reference(origins->front());
  if (!origin) return "";
  if (!base::EqualFold(origin->encoded_host_and_port(), public_host)) return "";
  return public_host;
}

bool nextInternal(std::string_view path) {
  // Media paths are excluded first. A path containing /_next/static/chunks is internal; one
  // containing /_next/image is not.
  for (std::string_view media : {"/_next/image", "/_next/static/media", "/_next/static/immutable/media"}) {
    if (path.find(media) != std::string_view::npos) return false;
  }
  return path.find("/_next") != std::string_view::npos || path.find("/__nextjs") != std::string_view::npos;
}

bool nextRefusedSocket(const Error& err) {
  return err && err.Text().find(R"(malformed HTTP response "Unauthorized")") != std::string::npos;
}

std::string hostOnly(std::string_view host) {
  auto split = net::SplitHostPort(host);
  // Without a port to split off, the host is returned unchanged.
  if (!split) return std::string(host);
  return split->first;
}

std::string hostSwitchNotice(boost::urls::url_view upstream, std::string_view public_host) {
  return fmt::format(
      "{} turned away requests for {}, as Vite and webpack dev servers do with names they do not "
      "know. It now gets its own name as Host, and the public one in X-Forwarded-Host. Choose the "
      "host header \"preserve\" to keep the public name.",
      std::string_view(upstream.buffer()), hostOnly(public_host));
}

std::string nextOriginNotice(boost::urls::url_view upstream, std::string_view public_host) {
  return fmt::format(
      "Next.js at {} allows hot reload only from its own address. Pages opened at {} now reach its "
      "dev endpoints as if from there; other sites stay shut out. Choose the host header "
      "\"preserve\" to leave this to allowedDevOrigins in next.config.js.",
      std::string_view(upstream.buffer()), hostOnly(public_host));
}

std::string nextNotice(std::string_view public_host) {
  std::string host = hostOnly(public_host);
  return fmt::format(
      "Next.js refused the hot-reload connection of {}. Pages load, but do not update when you "
      "edit. To allow it, add allowedDevOrigins: ['{}'] to next.config.js and restart next dev.",
      host, host);
}

}  // namespace ironwharf::agent
