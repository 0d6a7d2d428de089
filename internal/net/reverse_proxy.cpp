#include "internal/net/reverse_proxy.h"

#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "internal/base/format.h"

namespace ironwharf::net {

namespace {

bool PrintableASCII(std::string_view s) {
  for (char c : s) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

// The fields that say where a request came from; only the rewrite may set them.
constexpr const char* kForwardingHeaders[] = {"Forwarded", "X-Forwarded-For", "X-Forwarded-Host", "X-Forwarded-Proto"};

// True when field is one of names, compared without case.
template <class Names>
bool NamedIn(std::string_view field, const Names& names) {
  for (const auto& name : names) {
    if (base::EqualFold(field, name)) return true;
  }
  return false;
}

bool CanFlush(ResponseWriter& w) {
  for (ResponseWriter* p = &w; p; p = p->Unwrap()) {
    if (dynamic_cast<Flusher*>(p)) return true;
  }
  return false;
}

// Answers without a declared length and event streams go out piece by piece as they arrive.
bool FlushEachPiece(const Response& res) {
  std::string value = res.header.Get("Content-Type");
  std::string_view ct = value;
  if (size_t semi = ct.find(';'); semi != std::string_view::npos) ct = ct.substr(0, semi);
  if (base::EqualFold(base::TrimSpace(ct), "text/event-stream")) return true;
  return res.content_length < 0;
}

bool BodyAllowed(int status, std::string_view method) {
  if (method == "HEAD") return false;
  return !(status / 100 == 1 || status == 204 || status == 304);
}

std::string ResponseHead(int status, const base::HeaderMap& h) {
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", status, StatusText(status));
  for (const auto& [name, values] : h) {
    for (const auto& v : values) head += fmt::format("{}: {}\r\n", name, v);
  }
  head += "\r\n";
  return head;
}

// Copies one direction of a switched connection. At a clean end of the source the destination's
// writing side is closed, so the peer learns of the end while the other direction goes on; where
// that is not possible, or on any failure, both connections are closed, which ends the other
// direction too.
void Pump(Conn& dst, Conn& src) {
  CopyResult r = CopyConn(dst, src);
  if (r.ok() && !dst.CloseWrite()) return;
  dst.Close();
  src.Close();
}

}  // namespace

void RemoveHopByHopHeaders(base::HeaderMap& h) {
  std::vector<std::string> named;
  if (const auto* conn = h.Values("Connection")) {
    for (const auto& line : *conn) {
      std::string_view rest = line;
      while (!rest.empty()) {
        size_t comma = rest.find(',');
        std::string_view item = base::TrimSpace(rest.substr(0, comma));
        if (!item.empty()) named.emplace_back(item);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    }
  }
  h.DelIf([&](std::string_view field) { return NamedIn(field, kHopByHopHeaders) || NamedIn(field, named); });
}

std::string UpgradeType(const base::HeaderMap& h) {
  if (!h.HasToken("Connection", "upgrade")) return "";
  return h.Get("Upgrade");
}

ProxyOutcome ReverseProxy::ServeHTTP(ResponseWriter& w, Request& in) const {
  auto fail = [&](const Error& err) {
    if (error_handler) {
      error_handler(w, in, err);
    } else {
      w.WriteHeader(502);
    }
    return ProxyOutcome::kFailed;
  };

  std::string up = UpgradeType(in.header);
  if (!PrintableASCII(up)) {
    return fail(Error::New(fmt::format("client tried to switch to invalid protocol {}", base::Quote(up))));
  }

  Request out = in;
  out.close = false;
  if (in.content_length == 0) out.body = Body::Empty();
  RemoveHopByHopHeaders(out.header);
  if (!up.empty()) {
    out.header.Set("Connection", "Upgrade");
    out.header.Set("Upgrade", up);
  }
  out.header.DelIf([](std::string_view field) { return NamedIn(field, kForwardingHeaders); });
  // Informational answers (103 Early Hints and the like) go on to the visitor as they come;
  // 100 Continue belongs to each connection and is left to the visitor's side.
  out.on_informational = [&w](int status, const base::HeaderMap& h) {
    if (status == 100) return;
    base::HeaderMap saved = w.Header();
    for (const auto& [name, values] : h) {
      for (const auto& v : values) w.Header().Add(name, v);
    }
    w.WriteHeader(status);
    w.Header() = std::move(saved);
  };
  if (rewrite) rewrite(out, in);

  auto res = transport->RoundTrip(out);
  if (!res) return fail(res.error());

  if (res->status == 101) {
    std::string res_up = UpgradeType(res->header);
    auto refuse = [&](Error err) {
      if (res->upgraded) res->upgraded->Close();
      return fail(err);
    };
    if (!PrintableASCII(res_up)) {
      return refuse(Error::New(fmt::format("backend tried to switch to invalid protocol {}", base::Quote(res_up))));
    }
    if (up.empty() || !base::EqualFold(up, res_up)) {
      return refuse(Error::New(fmt::format("backend tried to switch protocol {} when {} was requested",
                                           base::Quote(res_up), base::Quote(up))));
    }
    if (!res->upgraded) {
      return refuse(Error::New("internal error: 101 switching protocols response without a connection"));
    }
    // Take the visitor's connection over before anything is written, so that a failure here
    // still leaves room for the error handler's answer.
    auto user = Hijack(w);
    if (!user) return refuse(Error::Wrap("can't switch protocols", user.error()));
    std::unique_ptr<Conn> back = std::move(res->upgraded);

    base::HeaderMap head = w.Header();
    for (const auto& [name, values] : res->header) {
      for (const auto& v : values) head.Add(name, v);
    }
    if (!(*user)->Write(ResponseHead(101, head))) {
      (*user)->Close();
      back->Close();
      return ProxyOutcome::kUpgraded;
    }

    Conn& u = **user;
    Conn& b = *back;
    {
      auto reg = in.stop.OnStop([&u, &b] {
        u.Close();
        b.Close();
      });
      std::jthread to_back([&u, &b] { Pump(b, u); });
      Pump(u, b);
      to_back.join();
    }
    u.Close();
    b.Close();
    return ProxyOutcome::kUpgraded;
  }

  RemoveHopByHopHeaders(res->header);
  const bool flush_each = FlushEachPiece(*res);  // before the fields move to the visitor's answer
  base::HeaderMap& h = w.Header();
  if (h.empty()) {
    h = std::move(res->header);  // the usual case: nothing to merge with
  } else {
    for (const auto& [name, values] : res->header) {
      for (const auto& v : values) h.Add(name, v);
    }
  }
  if (!h.Has("Content-Length") && res->content_length >= 0 && BodyAllowed(res->status, in.method)) {
    h.Set("Content-Length", std::to_string(res->content_length));
  }
  bool flush = flush_each && CanFlush(w);
  w.WriteHeader(res->status);
  // A streamed answer shows its head at once, before its first piece.
  if (flush && Flush(w)) {
    res->body->Close();
    return Abort(w) ? ProxyOutcome::kAborted : ProxyOutcome::kCopyStopped;
  }
  CopyResult copied = CopyBody(w, *res->body, flush);
  res->body->Close();
  if (!copied.ok()) return Abort(w) ? ProxyOutcome::kAborted : ProxyOutcome::kCopyStopped;
  return ProxyOutcome::kAnswered;
}

}  // namespace ironwharf::net
