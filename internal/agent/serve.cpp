/*
 * Routes each visitor request to its tunnel and serves it through the tunnel's proxy. The handler
 * looks up the tunnel ID that the connection context carries. serve puts the inspector's capture
 * in front of the visitor's writer when there is an inspector, then proxies the request and sorts
 * out any failure for the log and the recorded exchange. It finishes the recording, ends the
 * response, and reports a summary to on_request last.
 */
#include "internal/agent/serve.h"

#include <fmt/format.h>

#include "internal/agent/devserver.h"
#include "internal/agent/upstream.h"
#include "internal/errorpage/errorpage.h"
#include "internal/errorpage/pages.h"
#include "internal/inspector/recorder.h"

namespace ironwharf::agent {

// For example, an empty path with query "a=1" gives "/?a=1".
std::string requestURI(const net::Request& r) {
  std::string uri(r.url.encoded_path());
  if (uri.empty()) uri = "/";
  if (r.url.has_query()) uri += "?" + std::string(r.url.encoded_query());
  return uri;
}

net::Handler handler(agent& a, std::map<std::string, tunnel*> ids) {
  return [&a, ids = std::move(ids)](net::ResponseWriter& w, net::Request& r) {
    // A missing value, or one that is not a string, is looked up as "", like a non-tunnel
    // connection; an unknown ID gets the UnknownTunnel page.
    const std::string* id = std::any_cast<std::string>(&r.conn_value);
    auto it = ids.find(id ? *id : std::string());
    if (it == ids.end()) {
      errorpage::Write(w, r, errorpage::UnknownTunnel());
      return;
    }
    serve(a, *it->second, w, r, "");
  };
}

void serve(agent& a, tunnel& t, net::ResponseWriter& visitor, net::Request& r, const std::string& replay_of) {
  const base::TimePoint started = base::Now();
  net::ResponseWriter* w = &visitor;
  std::shared_ptr<inspector::Recorder> rec;
  std::unique_ptr<net::ResponseWriter> capture;
  if (a.cfg.inspector) {
    rec = a.cfg.inspector->Record(t.name, r, replay_of);
    // Only a non-empty body is passed through the recorder.
    if (!net::Body::IsEmpty(r.body)) r.body = rec->Body(r.body);
    capture = rec->Writer(visitor);
    w = capture.get();
  }

  statusWriter sw(*w);
  net::ProxyOutcome outcome = t.proxy->ServeHTTP(sw, r);
  // The local service broke off an answer that had begun: the visitor's connection is cut and
  // nothing more happens for this request.
  if (outcome == net::ProxyOutcome::kAborted) return;

  int status = sw.status;
  // Only the summary counts an upgrade with no status as 101; the recorder gets sw.status
  // unchanged.
  if (status == 0 && !r.header.Get("Upgrade").empty()) status = 101;

  // Failures after the request's stop has fired are not reported.
  if (sw.err && !r.stop.Stopped()) {
    const std::string path(r.url.path());
    const bool refused = nextRefusedSocket(sw.err) && nextInternal(path);
    const std::string own = refused ? ownOrigin(r) : std::string();
    // A refused hot-reload connection with no origin of its own is only logged at debug level.
    // Otherwise the notice goes out once per run, through told_next.
    if (refused && own.empty()) {
      std::string origin = r.header.Get("Origin");
      a.log.Debug("Next.js refused a connection from another origin", {{"tunnel", t.name}, {"origin", origin}});
      if (rec) rec->SetError("Next.js refused this connection because it came from another site: " + origin);
    } else if (refused) {
      std::string text = nextNotice(r.host);
      if (SetOnce(t.told_next)) notice(a, t, text);
      if (rec) rec->SetError(text);
    } else {
      std::string upstream(t.upstream.buffer());
      a.log.Warn("the local service did not answer", {{"tunnel", t.name}, {"upstream", upstream}, {"err", sw.err}});
      if (rec) rec->SetError(fmt::format("{} did not answer: {}", upstream, sw.err.Text()));
    }
  }

  if (rec) rec->Finish(sw.status);
  // The visitor has the whole answer before the console line is made; the inspector already
  // holds the exchange when the visitor has it.
  net::End(sw);

  if (a.cfg.on_request) {
    Request summary;
    summary.tunnel = t.name;
    summary.method = r.method;
    summary.path = requestURI(r);
    summary.status = status;
    summary.duration = base::Now() - started;
    summary.replay = !replay_of.empty();
    a.cfg.on_request(summary);
  }
}

}  // namespace ironwharf::agent
