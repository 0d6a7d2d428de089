/*
 * Starts the tunnel server and routes each HTTP request by its Host. Start checks the options,
 * listens, and wraps the listener in TLS when a certificate is given. It then builds the shared
 * Hub and runs the HTTP server on a thread; Close stops the server and joins that thread. Handle
 * sends a tunnel's host to the visitor path and other names under the domain to the no-tunnel
 * page. Anything else goes to the agent endpoint, the downloads or a 404.
 */
#include "tools/devserver/server.h"

#include "internal/base/header.h"
#include "internal/net/tcp.h"
#include "internal/net/tls.h"
#include "tools/devserver/agent_session.h"
#include "tools/devserver/downloads.h"
#include "tools/devserver/visitors.h"

namespace ironwharf::devserver {

using base::Error;
using base::Fail;
using namespace std::chrono_literals;

namespace {

// Time allowed for a request head; an agent's or visitor's connection that sends nothing
// useful is closed after it.
constexpr base::Duration kHeaderTime = 30s;

bool UnderDomain(std::string_view host, std::string_view domain) {
  // Needs at least one character and a dot before the domain. With domain "localhost",
  // "shop.localhost" matches, while "localhost" and "xlocalhost" do not.
  return host.size() > domain.size() + 1 && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

}  // namespace

base::Result<std::unique_ptr<Server>> Server::Start(Options opts, base::Logger log) {
  bool any_token = false;
  // Empty tokens do not count, so a list holding only empty strings is refused too.
  for (const auto& t : opts.tokens) any_token = any_token || !t.empty();
  if (!any_token) {
    return Fail(Error::New(std::string("no agent token: give --token or set ") + kTokenEnv));
  }
  // Refused when exactly one of the two TLS files is given.
  if (opts.tls_cert.empty() != opts.tls_key.empty()) {
    return Fail(Error::New("--tls-cert and --tls-key go together"));
  }
  // Host names are compared in lower case.
  opts.domain = base::ToLower(opts.domain);
  auto ln = net::ListenTCP(opts.addr);
  if (!ln) return Fail(ln.error());
  std::string address = (*ln)->Address().text;
  // The address is read back from the listener rather than taken from the options. Its port part
  // goes to the Hub for building tunnel URLs.
  auto hp = net::SplitHostPort(address);
  if (!hp) return Fail(hp.error());
  std::string scheme = "http";
  std::unique_ptr<net::Listener> listener = std::move(*ln);
  if (!opts.tls_cert.empty()) {
    auto cfg = net::LoadTLSServerConfig(opts.tls_cert, opts.tls_key);
    if (!cfg) return Fail(cfg.error());
    listener = net::TLSListener(std::move(listener), *cfg);
    scheme = "https";
  }

  // Uses new rather than make_unique, because the constructor is private.
  std::unique_ptr<Server> s(new Server());
  s->hub_ = std::make_unique<Hub>(std::move(opts), std::move(log), scheme, hp->second);
  s->address_ = address;
  s->listener_ = std::make_unique<VisitorListener>(std::move(listener), *s->hub_);
  Server* self = s.get();
  // The lambdas hold the raw Server pointer. The destructor's Close joins the serving thread
  // before the members are destroyed.
  s->http_.handler = [self](net::ResponseWriter& w, net::Request& r) { self->Handle(w, r); };
  s->http_.conn_context = VisitorContext;
  s->http_.header_timeout = kHeaderTime;
  s->http_.error_log = [self](std::string_view line) { self->hub_->log.Debug(line); };
  s->serving_ = std::jthread([self] {
    Error e = self->http_.Serve(*self->listener_);
    // An error of kind Closed is not logged; any other error is.
    if (e && !e.Is(base::Kind::Closed)) self->hub_->log.Error("serving stopped", {{"err", e}});
  });
  return s;
}

Server::~Server() { Close(); }

void Server::Close() {
  http_.Close();
  if (serving_.joinable()) serving_.join();
}

std::string Server::BaseURL() const { return hub_->scheme + "://" + address_; }

void Server::Handle(net::ResponseWriter& w, net::Request& r) {
  Hub& hub = *hub_;
  std::string host = HostOnly(r.host);
  // Tunnel hosts are checked first, so a tunnel's host also gets the paths the server itself uses,
  // such as /agent/.
  if (auto t = hub.registry.ByHost(host)) return ServeVisitor(hub, t, w, r);
  if (UnderDomain(host, hub.opts.domain)) return ServeNoTunnel(hub, w, r);
  // The server's own host.
  std::string path(r.url.path());
  if (path == kAgentPath) return ServeAgent(hub, w, r);
  constexpr std::string_view kDownloads = "/agent/";
  if (path.starts_with(kDownloads)) {
    if (r.method != "GET" && r.method != "HEAD") {
      w.Header().Set("Allow", "GET, HEAD");
      return net::WriteError(w, "405 Method Not Allowed", 405);
    }
    // The name after "/agent/" goes to ServeDownload as is; for "/agent/" itself it is empty.
    return ServeDownload(hub.opts.downloads, std::string_view(path).substr(kDownloads.size()), w, r);
  }
  net::NotFound(w, r);
}

}  // namespace ironwharf::devserver
