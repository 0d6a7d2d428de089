#include "internal/agent/upstream.h"

#include "internal/agent/addresses.h"
#include "internal/errorpage/errorpage.h"
#include "internal/errorpage/pages.h"
#include "internal/net/client.h"

namespace ironwharf::agent {

namespace {

// Joins two escaped paths with exactly one slash between them.
std::string joinPaths(std::string_view a, std::string_view b) {
  bool a_slash = a.ends_with('/');
  bool b_slash = b.starts_with('/');
  if (a_slash && b_slash) return std::string(a) + std::string(b.substr(1));
  if (!a_slash && !b_slash) return std::string(a) + "/" + std::string(b);
  return std::string(a) + std::string(b);
}

}  // namespace

hostHandling hostHandlingFor(const Tunnel& t) {
  bool local = isLoopback(HostName(t.upstream));
  hostHandling h;
  if (t.host_header == "rewrite") {
    h.rewrite_host = true;
  } else if (t.host_header.empty()) {
    h.rewrite_host = !local;
  }
  h.host_fallback = t.host_header.empty() && local;
  h.origin_adoption = t.host_header != "preserve" && local;
  return h;
}

void statusWriter::WriteHeader(int code) {
  status = code;
  w_->WriteHeader(code);
}

base::Result<size_t> statusWriter::Write(std::span<const std::byte> data) {
  if (status == 0) status = 200;
  return w_->Write(data);
}

void rewriteUpstream(const tunnel& t, net::Request& out, const net::Request& in) {
  const boost::urls::url& up = t.upstream;
  // Scheme and host with port of the upstream; its user info and fragment play no part.
  std::string text = std::string(up.scheme()) + "://" + std::string(up.encoded_host_and_port());
  text += joinPaths(up.encoded_path(), in.url.encoded_path());
  std::string_view up_query = up.encoded_query();
  std::string_view in_query = in.url.encoded_query();
  if (!up_query.empty() && !in_query.empty()) {
    text += "?" + std::string(up_query) + "&" + std::string(in_query);
  } else if (!up_query.empty() || !in_query.empty()) {
    text += "?" + std::string(up_query.empty() ? in_query : up_query);
  }
  // Built as text: every part comes from a parsed URL, so the whole parses too.
  out.url = boost::urls::url(text);
  out.target.clear();

  // Empty: the transport sends the upstream's own host and port.
  out.host = t.rewrite_host.load() ? std::string() : in.host;

  // What the tunnel server put there, and nothing of our own.
  for (const char* name : {"X-Forwarded-For", "X-Forwarded-Host", "X-Forwarded-Proto"}) {
    if (const auto* values = in.header.Values(name)) out.header.SetValues(name, *values);
  }
}

std::shared_ptr<net::RoundTripper> newUpstreamTransport() {
  net::TransportOptions o;
  o.connect_timeout = kUpstreamConnectTimeout;
  // A local service's certificate is usually self-made; it is accepted as it is.
  o.insecure_skip_verify = true;
  o.max_idle_per_host = kUpstreamMaxIdlePerHost;
  o.idle_timeout = kUpstreamIdleTimeout;
  // The transport asks for no compression and decodes nothing, and goes straight to the host.
  return std::make_shared<net::Transport>(o);
}

std::shared_ptr<net::ReverseProxy> newUpstreamProxy(tunnel& t, HostCallback switched, HostCallback adopted) {
  return newUpstreamProxy(t, std::move(switched), std::move(adopted), newUpstreamTransport());
}

std::shared_ptr<net::ReverseProxy> newUpstreamProxy(tunnel& t, HostCallback switched, HostCallback adopted,
                                                    std::shared_ptr<net::RoundTripper> transport) {
  // A request passes the outermost layer first: host fallback, Next.js origin, connections.
  if (adopted) transport = std::make_shared<nextOrigin>(std::move(transport), t, std::move(adopted));
  if (switched) transport = std::make_shared<hostFallback>(std::move(transport), t, std::move(switched));

  auto proxy = std::make_shared<net::ReverseProxy>();
  proxy->transport = std::move(transport);
  const tunnel* tp = &t;
  proxy->rewrite = [tp](net::Request& out, const net::Request& in) { rewriteUpstream(*tp, out, in); };
  proxy->error_handler = [](net::ResponseWriter& w, net::Request& in, const base::Error& err) {
    for (net::ResponseWriter* p = &w; p; p = p->Unwrap()) {
      if (auto* sw = dynamic_cast<statusWriter*>(p)) {
        sw->err = err;
        break;
      }
    }
    errorpage::Write(w, in, errorpage::LocalServiceDown());
  };
  return proxy;
}

}  // namespace ironwharf::agent
