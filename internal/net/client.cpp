// The client that follows redirects on top of a round-tripper.
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "internal/base/format.h"
#include "internal/net/client.h"

namespace ironwharf::net {

using base::Kind;

namespace {

// "Get", "Post": the method as the error texts show it.
std::string MethodWord(std::string_view m) {
  if (m.empty()) return "Get";
  std::string out = base::ToLower(m);
  out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

// The URL as error texts show it: without a password.
std::string Redacted(const boost::urls::url& u) {
  if (!u.has_password()) return std::string(u.buffer());
  boost::urls::url c = u;
  c.set_password("xxxxx");
  return std::string(c.buffer());
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Credentials follow a redirect only to the same host or one below it.
bool SameOrSubdomain(std::string_view from, std::string_view to) {
  std::string f = base::ToLower(from), t = base::ToLower(to);
  if (f == t) return true;
  return t.size() > f.size() && t.ends_with(f) && t[t.size() - f.size() - 1] == '.';
}

// Reads a little of a body that is given up, so that its connection can be used again.
void Discard(Response& r) {
  std::byte buf[2048];
  size_t total = 0;
  while (total < 2048) {
    auto n = r.body->Read(buf);
    if (!n) break;
    total += *n;
  }
  r.body->Close();
}

}  // namespace

Result<Response> Client::Get(std::string_view url, const base::Stop& stop) const {
  auto u = boost::urls::parse_uri(url);
  if (!u) return base::Fail(Error::New(fmt::format("parse {}: invalid URL", base::Quote(url))));
  Request req;
  req.method = "GET";
  req.url = *u;
  req.stop = stop;
  return Do(req);
}

Result<Response> Client::Do(Request& first) const {
  std::shared_ptr<RoundTripper> rt = transport ? transport : DefaultTransport();
  base::Stop stop = timeout.count() > 0 ? first.stop.WithTimeout(timeout) : first.stop;
  Request req = first;
  req.stop = stop;
  const std::string op = MethodWord(first.method);
  auto wrap = [&](const Request& r, const Error& e) {
    Error cause = e;
    if (timeout.count() > 0 && stop.Stopped() && !first.stop.Stopped()) {
      cause = Error::WithCause(e.Text() + " (Client.Timeout exceeded while awaiting headers)", e, Kind::Timeout);
    }
    return Error::Wrap(fmt::format("{} {}", op, base::Quote(Redacted(r.url))), cause, cause.GetKind());
  };
  for (int redirects = 0;; ++redirects) {
    auto res = rt->RoundTrip(req);
    if (!res) return base::Fail(wrap(req, res.error()));
    if (!IsRedirect(res->status)) return res;
    std::string location = res->header.Get("Location");
    if (location.empty()) return res;
    // The next URL, relative to this one.
    auto ref = boost::urls::parse_uri_reference(location);
    if (!ref) {
      res->body->Close();
      return base::Fail(wrap(req, Error::New(fmt::format("failed to parse Location header {}", base::Quote(location)))));
    }
    boost::urls::url next;
    if (auto r = boost::urls::resolve(req.url, *ref, next); !r) {
      res->body->Close();
      return base::Fail(wrap(req, Error::New(fmt::format("failed to parse Location header {}", base::Quote(location)))));
    }
    next.remove_fragment();
    Request nreq = req;
    nreq.url = next;
    nreq.host.clear();
    if (res->status == 307 || res->status == 308) {
      if (!Body::IsEmpty(req.body)) return res;  // the body cannot be sent again: the caller decides
    } else if (req.method != "GET" && req.method != "HEAD") {
      nreq.method = "GET";
      nreq.body = Body::Empty();
      nreq.content_length = 0;
      nreq.header.Del("Content-Type");
    }
    if (!SameOrSubdomain(req.url.host_address(), next.host_address())) {
      for (const char* h : {"Authorization", "Www-Authenticate", "Cookie", "Cookie2"}) nreq.header.Del(h);
    }
    if (redirects + 1 > max_redirects) {
      Discard(*res);
      return base::Fail(wrap(nreq, Error::New(fmt::format("stopped after {} redirects", max_redirects))));
    }
    Discard(*res);
    req = std::move(nreq);
  }
}

}  // namespace ironwharf::net
