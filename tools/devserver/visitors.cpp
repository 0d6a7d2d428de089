/*
 * Checks each visitor request against its tunnel's rules (allow list, password, no CONNECT) and
 * otherwise forwards it through a reverse proxy to the tunnel's agent, then writes one log line
 * per request. The proxy's transport dials by opening a multiplexed stream on the agent's session
 * and writing a StreamHeader naming the tunnel. VisitorListener wraps each accepted connection in
 * a VisitorConn, which lazily holds one transport, so a kept stream is reused across that
 * connection's requests; VisitorContext hands the VisitorConn to requests through conn_value.
 * Sample, SampledBody and LogWriter watch bodies, status and size for the log line, which is
 * written only after the answer has ended.
 */
#include "internal/errorpage/template.h"
#include "tools/devserver/visitors.h"

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "internal/base/format.h"
#include "internal/net/reverse_proxy.h"
#include "internal/net/target.h"
#include "internal/net/tcp.h"
#include "internal/proto/frame.h"
#include "tools/devserver/credentials.h"
#include "tools/devserver/rules.h"

namespace ironwharf::devserver {

using base::Error;
using base::Fail;
using namespace std::chrono_literals;

namespace {

// How long opening a stream and writing its header may take.
constexpr base::Duration kOpenTime = 15s;
// An idle stream of a visitor connection is kept this long for the connection's next request.
constexpr base::Duration kIdleStream = 10min;

// A small HTML page for answers that the server gives itself.
void WritePage(net::ResponseWriter& w, int status, std::string_view title, std::string_view text) {
  // Title and text are escaped before formatting; {0} puts the title in both the title element and
  // the heading.
  std::string body = fmt::format(
      "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>{0}</title></head>\n"
      "<body><h1>{0}</h1>\n<p>{1}</p>\n<p><small>ironwharf-devserver</small></p></body></html>\n",
      errorpage::EscapeHTML(title), errorpage::EscapeHTML(text));
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  // An explicit length lets the page be framed without chunked encoding.
  w.Header().Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(status);
  w.Write(body);
}

std::string RemoteIP(std::string_view remote_addr) {
  auto hp = net::SplitHostPort(remote_addr);
  return hp ? hp->first : std::string(remote_addr);
}

// The first bytes of a body, kept for the log. Shared by the thread that sends the request
// body and the one that logs.
class Sample {
 public:
  void Add(std::span<const std::byte> data) {
    std::lock_guard lock(mu_);
    total_ += data.size();
    // The min keeps the subtraction from underflowing. With a limit of 10 and 8 bytes kept, a
    // 5-byte chunk appends 2, yet total_ still grows by 5.
    size_t room = kLoggedBodyBytes - std::min(kLoggedBodyBytes, text_.size());
    text_.append(reinterpret_cast<const char*>(data.data()), std::min(room, data.size()));
  }
  std::string Text() const {
    std::lock_guard lock(mu_);
    // The "..." marks that more bytes passed than were kept.
    return total_ > text_.size() ? text_ + "..." : text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
  size_t total_ = 0;
};

class SampledBody final : public net::Body {
 public:
  SampledBody(std::shared_ptr<net::Body> inner, std::shared_ptr<Sample> sample)
      : inner_(std::move(inner)), sample_(std::move(sample)) {}
  base::Result<size_t> Read(std::span<std::byte> buf) override {
    auto n = inner_->Read(buf);
    // Only the bytes actually read are sampled; a failed read adds nothing.
    if (n) sample_->Add(buf.first(*n));
    return n;
  }
  Error Close() override { return inner_->Close(); }

 private:
  std::shared_ptr<net::Body> inner_;
  std::shared_ptr<Sample> sample_;
};

// Notes the status and size of the answer on its way to the visitor.
class LogWriter final : public net::ResponseWriter {
 public:
  LogWriter(net::ResponseWriter& w, std::shared_ptr<Sample> sample) : w_(w), sample_(std::move(sample)) {}
  base::HeaderMap& Header() override { return w_.Header(); }
  void WriteHeader(int status) override {
    // Keeps the first final status: 0 or a 1xx is replaced, so 100 then 200 records 200, while a
    // later call after 200 is still forwarded but not recorded.
    if (status_ < 200) status_ = status;
    w_.WriteHeader(status);
  }
  base::Result<size_t> Write(std::span<const std::byte> data) override {
    // A write with no WriteHeader before it is an implicit 200.
    if (status_ == 0) status_ = 200;
    auto n = w_.Write(data);
    if (n) {
      bytes_ += static_cast<int64_t>(*n);
      if (sample_) sample_->Add(data.first(*n));
    }
    return n;
  }
  using net::ResponseWriter::Write;
  net::ResponseWriter* Unwrap() override { return &w_; }
  int status() const { return status_; }
  int64_t bytes() const { return bytes_; }

 private:
  net::ResponseWriter& w_;
  std::shared_ptr<Sample> sample_;
  int status_ = 0;
  int64_t bytes_ = 0;
};

}  // namespace

// Strips brackets from an IPv6 literal, removes a port only when there is exactly one colon (so an
// unbracketed IPv6 address is kept whole), drops one trailing dot and lowercases. "[::1]:8080"
// gives "::1"; "Example.COM.:80" gives "example.com".
std::string HostOnly(std::string_view host) {
  std::string h(host);
  if (!h.empty() && h.front() == '[') {
    size_t end = h.find(']');
    h = end == std::string::npos ? h.substr(1) : h.substr(1, end - 1);
  } else if (size_t colon = h.find(':'); colon != std::string::npos && h.find(':', colon + 1) == std::string::npos) {
    h.resize(colon);
  }
  if (!h.empty() && h.back() == '.') h.pop_back();
  return base::ToLower(h);
}

// Creates the transport on first use under the lock and returns null once Close has run, which
// makes ServeVisitor build a transport of its own.
std::shared_ptr<net::Transport> VisitorConn::Transport() {
  std::lock_guard lock(mu_);
  if (closed_) return nullptr;
  if (!transport_) transport_ = NewAgentTransport(hub_);
  return transport_;
}

// closed_ is set and the transport is taken under the lock, but both closes happen outside it, so
// Close never runs while the lock is held.
Error VisitorConn::Close() {
  std::shared_ptr<net::Transport> t;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    t.swap(transport_);
  }
  Error e = inner_->Close();
  if (t) t->Close();
  return e;
}

base::Result<std::unique_ptr<net::Conn>> VisitorListener::Accept() {
  auto c = inner_->Accept();
  if (!c) return Fail(c.error());
  return std::unique_ptr<net::Conn>(std::make_unique<VisitorConn>(std::move(*c), hub_));
}

std::any VisitorContext(net::Conn& c) {
  // ServeVisitor reads this back with any_cast to VisitorConn*, so the stored type must stay
  // exactly that pointer.
  if (auto* vc = dynamic_cast<VisitorConn*>(&c)) return vc;
  return {};
}

std::shared_ptr<net::Transport> NewAgentTransport(Hub& hub) {
  net::TransportOptions o;
  // The URL host is the tunnel ID, so this keeps at most one idle stream per tunnel.
  o.max_idle_per_host = 1;
  o.idle_timeout = kIdleStream;
  o.connect_timeout = kOpenTime;
  // Only the ID is used; the address argument and the stop are ignored, and a tunnel not found in
  // the registry fails the dial.
  o.dial = [&hub](const std::string& id, const std::string&, const base::Stop&) -> base::Result<std::unique_ptr<net::Conn>> {
    auto t = hub.registry.ByID(id);
    if (!t) return Fail(Error::New("the tunnel's agent is no longer connected"));
    auto st = t->mux->Open();
    if (!st) return Fail(Error::Wrap("cannot open a stream to the agent", st.error()));
    (*st)->SetWriteDeadline(base::Now() + kOpenTime);
    if (Error e = proto::WriteFrame(**st, proto::StreamHeader{t->id})) {
      return Fail(Error::Wrap("cannot write the stream header", e));
    }
    (*st)->SetWriteDeadline({});
    return std::unique_ptr<net::Conn>(std::move(*st));
  };
  return std::make_shared<net::Transport>(std::move(o));
}

void ServeNoTunnel(Hub& hub, net::ResponseWriter& w, net::Request& r) {
  // The log line carries no tunnel attribute, because no tunnel matched this host.
  WritePage(w, 404, "No tunnel here", fmt::format("No tunnel is open at {}.", HostOnly(r.host)));
  hub.log.Info("request", {{"host", r.host},
                           {"method", r.method},
                           {"path", r.target},
                           {"status", 404},
                           {"remote", RemoteIP(r.remote_addr)},
                           {"err", "no tunnel"}});
}

void ServeVisitor(Hub& hub, const std::shared_ptr<const Tunnel>& t, net::ResponseWriter& w, net::Request& r) {
  base::TimePoint start = base::Now();
  const std::string ip = RemoteIP(r.remote_addr);
  // The tunnel's logging setting chooses here: with "bodies" both samples exist; otherwise they
  // stay null and nothing is sampled.
  const bool bodies = t->logging == "bodies";
  auto req_sample = bodies ? std::make_shared<Sample>() : nullptr;
  auto res_sample = bodies ? std::make_shared<Sample>() : nullptr;
  LogWriter lw(w, res_sample);
  std::string refusal;
  net::ProxyOutcome outcome = net::ProxyOutcome::kAnswered;

  // The checks run in order: allow list, then password, then CONNECT. The first that fails answers
  // and sets refusal, and nothing is proxied.
  if (!Allowed(t->allow, ip)) {
    refusal = "address not allowed";
    WritePage(lw, 403, "Forbidden", fmt::format("Your address {} may not reach this tunnel.", ip));
  } else if (!t->auth.empty() && !PasswordAccepted(t->auth, r.header)) {
    // A header with credentials that do not match is told apart from one with no credentials at
    // all.
    refusal = BasicCredential(r.header) ? "wrong name or password" : "no password";
    lw.Header().Set("WWW-Authenticate", "Basic realm=\"ironwharf tunnel\", charset=\"UTF-8\"");
    WritePage(lw, 401, "Unauthorized", "This tunnel is protected by a password.");
  } else if (r.method == "CONNECT") {
    refusal = "CONNECT";
    lw.Header().Set("Allow", "GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS");
    WritePage(lw, 405, "Method Not Allowed", "Tunnels do not carry CONNECT requests.");
  } else {
    // The connection's own transport keeps its stream for the next request; a request that
    // arrives another way gets a transport of its own.
    std::shared_ptr<net::Transport> transport;
    if (auto* const* vc = std::any_cast<VisitorConn*>(&r.conn_value)) transport = (*vc)->Transport();
    // A transport made for this request alone is closed after it, since no later request can reuse
    // its stream.
    const bool own = !transport;
    if (own) transport = NewAgentTransport(hub);
    // An empty body is not wrapped, so there is nothing to sample.
    if (req_sample && !net::Body::IsEmpty(r.body)) r.body = std::make_shared<SampledBody>(r.body, req_sample);

    net::ReverseProxy proxy;
    proxy.transport = transport;
    proxy.rewrite = [&](net::Request& out, const net::Request& in) {
      // The URL's host names the tunnel, so the transport's dial finds the agent's session.
      std::string url = "http://" + t->id + net::RequestURI(in.url);
      if (auto u = boost::urls::parse_uri(url)) out.url = *u;
      out.host = in.host;
      out.header.Set("X-Forwarded-For", ip);
      out.header.Set("X-Forwarded-Host", in.host);
      out.header.Set("X-Forwarded-Proto", hub.scheme);
      // The password was for the tunnel; it does not travel on to the service.
      if (!t->auth.empty()) out.header.Del("Authorization");
    };
    // The error text becomes the refusal logged below, and the visitor gets a 502 page.
    proxy.error_handler = [&](net::ResponseWriter& ew, net::Request&, const Error& err) {
      refusal = err.Text();
      WritePage(ew, 502, "Bad Gateway", "The agent of this tunnel did not answer: " + err.Text());
    };
    outcome = proxy.ServeHTTP(lw, r);
    if (own) transport->Close();
  }
  // The visitor has the whole answer before the log line is made.
  net::End(lw);  // declines for an answer that was broken off

  // With logging off nothing is logged, but End has already finished the answer.
  if (t->logging == "off") return;
  int status = lw.status();
  // An upgraded exchange is logged as 101, whatever status the writer recorded.
  if (outcome == net::ProxyOutcome::kUpgraded) status = 101;
  if (outcome == net::ProxyOutcome::kAborted || outcome == net::ProxyOutcome::kCopyStopped) {
    refusal = "the answer broke off";
  }
  // The duration is rounded to whole milliseconds for the log.
  base::Duration took = base::RoundDuration(base::Now() - start, 1ms);
  auto emit = [&](auto... extra) {
    hub.log.Info("request", {base::Attr("tunnel", t->name), base::Attr("host", r.host), base::Attr("method", r.method),
                             base::Attr("path", r.target), base::Attr("status", status), base::Attr("duration", took),
                             base::Attr("bytes", lw.bytes()), base::Attr("remote", ip), extra...});
  };
  auto emit_bodies = [&](auto... extra) {
    // The body attributes come after any extra attributes and are added only when sampling is on.
    if (!bodies) return emit(extra...);
    emit(extra..., base::Attr("request_body", req_sample->Text()), base::Attr("response_body", res_sample->Text()));
  };
  if (refusal.empty()) {
    emit_bodies();
  } else {
    emit_bodies(base::Attr("err", refusal));
  }
}

}  // namespace ironwharf::devserver
