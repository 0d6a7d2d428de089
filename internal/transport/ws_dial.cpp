/*
 * Dials a WebSocket as a client: it parses the URL, maps ws and wss to http and https, and sends
 * an upgrade GET with a fresh key over TCP, wrapped in TLS for https. RoundTrip makes one request
 * on a new connection and reads past interim 1xx replies. Dial loops over redirects, resolving
 * each Location against the current URL and dropping credentials when the host changes, then
 * checks the final response against the key. Bytes read after the response head travel with the
 * result, so the byte stream can start with them.
 */
#include "internal/transport/ws_dial.h"

#include <boost/url.hpp>
#include <fmt/format.h>

#include "internal/base/format.h"
#include "internal/net/tcp.h"
#include "internal/net/tls.h"

namespace ironwharf::transport::ws {

using base::Error;
using base::Fail;
using base::Result;

namespace {

// Every error that Dial returns is wrapped with this prefix.
constexpr std::string_view kDialPrefix = "failed to WebSocket dial";

// host is used for dialing and TLS server naming; authority keeps brackets and any port for the
// Host field.
struct Target {
  std::string url;     // as requested, for messages
  bool tls = false;
  std::string host;    // without brackets
  std::string port;
  std::string authority;  // for the Host field
  std::string path;    // request target
};

// The request target and connection details of a URL whose scheme is http or https.
Result<Target> MakeTarget(const boost::urls::url_view& u) {
  Target t;
  t.url = std::string(u.buffer());
  std::string scheme = base::ToLower(u.scheme());
  if (scheme == "ws") scheme = "http";
  if (scheme == "wss") scheme = "https";
  if (scheme != "http" && scheme != "https") {
    return Fail(Error::New(fmt::format("unsupported protocol scheme {}", base::Quote(u.scheme()))));
  }
  t.tls = scheme == "https";
  if (!u.has_authority() || u.host().empty()) return Fail(Error::New("no Host in request URL"));
  if (u.host_type() == boost::urls::host_type::ipv6) {
    t.host = std::string(u.encoded_host_address());
  } else {
    t.host = std::string(u.host());
  }
  t.port = u.has_port() && !u.port().empty() ? std::string(u.port()) : (t.tls ? "443" : "80");
  t.authority = std::string(u.encoded_host_and_port());
  if (t.authority.ends_with(':')) t.authority.pop_back();
  std::string_view path = u.encoded_path();
  t.path = fmt::format("{}{}{}", path.empty() ? "/" : path, u.has_query() ? "?" : "",
                       std::string_view(u.encoded_query()));
  return t;
}

// Other statuses, such as 300 or 304, end the redirect loop and go to the upgrade check.
bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Whether credentials may follow a redirect from `from` to `to`: the same host or a subdomain,
// as HTTP clients do.
bool SameOrSubdomain(const Target& from, const Target& to) {
  // Example: from "host.test", "api.host.test" matches, but "badhost.test" does not, since the
  // character before the suffix must be a dot; a move from a subdomain up to its parent does not
  // match.
  std::string a = base::ToLower(from.host), b = base::ToLower(to.host);
  if (a == b) return true;
  return b.size() > a.size() && b.ends_with(a) && b[b.size() - a.size() - 1] == '.';
}

struct Exchange {
  std::unique_ptr<net::Conn> conn;
  ResponseHead response;
  std::string buffered;
};

// One request on a fresh connection; closes the connection when `stop` fires meanwhile.
Result<Exchange> RoundTrip(const base::Stop& stop, const Target& t, const base::HeaderMap& header,
                           const DialOptions& opts) {
  // DialTCP and ClientTLS receive the stop themselves; the stop callback that closes the
  // connection covers only the request and response. Caller headers are applied after Host and can
  // replace it, and a default User-Agent is added only when none was given. The stop is checked
  // after the registration ends, so a connection that the stop closed is never handed out.
  auto raw = net::DialTCP(t.host, t.port, stop);
  if (!raw) return Fail(raw.error());
  std::unique_ptr<net::Conn> conn = std::move(*raw);
  if (t.tls) {
    net::TLSClientOptions tls;
    tls.server_name = t.host;
    tls.insecure_skip_verify = opts.insecure_skip_verify;
    tls.ca_file = opts.ca_file;
    tls.alpn = {"http/1.1"};
    auto secured = net::ClientTLS(std::move(conn), tls, stop);
    if (!secured) return Fail(secured.error());
    conn = std::move(*secured);
  }
  net::Conn* c = conn.get();
  auto reg = stop.OnStop([c] { c->Close(); });

  RequestHead req;
  req.method = "GET";
  req.target = t.path;
  req.proto = "HTTP/1.1";
  req.header.Set("Host", t.authority);
  for (const auto& [name, values] : header) req.header.SetValues(name, values);
  if (!req.header.Has("User-Agent")) req.header.Set("User-Agent", "ironwharf");
  if (auto n = conn->Write(FormatRequestHead(req)); !n) return Fail(n.error());

  Exchange ex;
  for (;;) {
    auto resp = ReadResponseHead(*conn, ex.buffered);
    if (!resp) return Fail(resp.error());
    // Interim answers other than the upgrade itself are skipped.
    if (resp->status >= 100 && resp->status < 200 && resp->status != 101) continue;
    ex.response = std::move(*resp);
    break;
  }
  reg.Reset();
  if (stop.Stopped()) return Fail(stop.Cause());
  ex.conn = std::move(conn);
  return ex;
}

}  // namespace

// The header map is a copy, so removing credentials on a redirect leaves opts unchanged. A dial
// timeout of zero or less means only the caller's stop bounds the dial.
Result<WebSocket> Dial(const base::Stop& stop, std::string_view url, const DialOptions& opts) {
  auto fail = [](Error e) { return Fail(Error::Wrap(kDialPrefix, e)); };
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) {
    return fail(Error::New(fmt::format("failed to parse url: parse {}: {}", base::Quote(url), parsed.error().message())));
  }
  boost::urls::url current(*parsed);
  std::string scheme = base::ToLower(current.scheme());
  if (scheme == "ws") {
    current.set_scheme("http");
  } else if (scheme == "wss") {
    current.set_scheme("https");
  } else if (scheme != "http" && scheme != "https") {
    return fail(Error::New(fmt::format("unexpected url scheme: {}", base::Quote(current.scheme()))));
  }
  auto key = NewKey();
  if (!key) return fail(key.error());

  // Every round trip and redirect shares this one stop, so the timeout covers the whole dial.
  base::Stop dial = opts.timeout.count() > 0 ? stop.WithTimeout(opts.timeout) : stop.Child();
  base::HeaderMap header = opts.header;
  header.Set("Connection", "Upgrade");
  header.Set("Upgrade", "websocket");
  header.Set("Sec-WebSocket-Version", "13");
  header.Set("Sec-WebSocket-Key", *key);

  auto send_failed = [&](const std::string& u, const Error& cause) {
    // When the dial stop has fired, its cause replaces the immediate error, so a timeout is
    // reported as such rather than as a closed connection.
    Error why = dial.Stopped() ? dial.Cause() : cause;
    return fail(Error::Wrap("failed to send handshake request", Error::Wrap(fmt::format("Get {}", base::Quote(u)), why)));
  };

  auto target = MakeTarget(current);
  if (!target) return send_failed(std::string(current.buffer()), target.error());
  const Target first = *target;
  Exchange ex;
  for (int redirects = 0;; ++redirects) {
    if (dial.Stopped()) return send_failed(target->url, dial.Cause());
    auto got = RoundTrip(dial, *target, header, opts);
    if (!got) return send_failed(target->url, got.error());
    ex = std::move(*got);
    std::string location = ex.response.header.Get("Location");
    // A redirect status without a Location header ends the loop and goes to the upgrade check.
    if (!IsRedirect(ex.response.status) || location.empty()) break;
    ex.conn->Close();
    auto ref = boost::urls::parse_uri_reference(location);
    if (!ref) {
      return send_failed(target->url, Error::New(fmt::format("failed to parse Location header {}: {}",
                                                             base::Quote(location), ref.error().message())));
    }
    boost::urls::url next;
    // Resolved against the current URL, so a relative Location keeps the current host and scheme.
    auto resolved = boost::urls::resolve(current, *ref, next);
    if (!resolved) {
      return send_failed(target->url, Error::New(fmt::format("failed to parse Location header {}: {}",
                                                             base::Quote(location), resolved.error().message())));
    }
    std::string next_scheme = base::ToLower(next.scheme());
    if (next_scheme == "ws") next.set_scheme("http");
    if (next_scheme == "wss") next.set_scheme("https");
    next.remove_fragment();
    current = next;
    // kMaxRedirects redirects are followed; if the last of them answers with another redirect, the
    // dial fails.
    if (redirects >= kMaxRedirects) {
      return send_failed(std::string(current.buffer()), Error::New(fmt::format("stopped after {} redirects", kMaxRedirects)));
    }
    target = MakeTarget(current);
    if (!target) return send_failed(std::string(current.buffer()), target.error());
    // The comparison is always with the first target, and once removed the credentials stay
    // removed for any later hop.
    if (!SameOrSubdomain(first, *target)) {
      // Credentials stay with the host they were given for.
      for (std::string_view f : {"Authorization", "Www-Authenticate", "Cookie", "Cookie2"}) header.Del(f);
    }
  }
  // On a failed check the connection is closed and the response is attached to the error as
  // detail.
  if (Error e = CheckUpgradeResponse(ex.response, *key)) {
    ex.conn->Close();
    return Fail(Error::Wrap(kDialPrefix, e).WithDetail(ex.response));
  }
  WebSocket ws;
  ws.conn = std::move(ex.conn);
  ws.role = Role::Client;
  ws.buffered = std::move(ex.buffered);
  ws.response = std::move(ex.response);
  return ws;
}

}  // namespace ironwharf::transport::ws
