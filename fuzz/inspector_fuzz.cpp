// Fuzz target: the inspector's request guard and routing, the real handler over a small store.
// The input is a request: "METHOD TARGET" on the first line, header fields "Name: value" on
// the following lines up to an empty line, then the body. Checked: whatever passes the guard
// is addressed to this machine, from this page, and carries the page marker when it changes
// something; only such requests reach the store's replayer or clear it; every answer has a
// status and the guard's security fields exactly when the guard let it through.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "internal/base/header.h"
#include "internal/base/stop.h"
#include "internal/inspector/exchange.h"
#include "internal/inspector/host_check.h"
#include "internal/inspector/server.h"
#include "internal/inspector/store.h"
#include "internal/net/http.h"
#include "internal/net/target.h"

namespace {

using namespace ironwharf;

class RecordingWriter final : public net::ResponseWriter, public net::Flusher {
 public:
  base::HeaderMap& Header() override { return header_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  base::Result<size_t> Write(std::span<const std::byte> data) override {
    if (status_ == 0) status_ = 200;
    body_.append(reinterpret_cast<const char*>(data.data()), data.size());
    return data.size();
  }
  using net::ResponseWriter::Write;
  base::Error Flush() override { return {}; }

  int status_ = 0;
  base::HeaderMap header_;
  std::string body_;
};

std::shared_ptr<const inspector::Exchange> exchange(std::string id, bool upgraded, bool truncated) {
  auto ex = std::make_shared<inspector::Exchange>();
  ex->id = std::move(id);
  ex->tunnel = "web";
  ex->done = true;
  ex->method = "POST";
  ex->url = "/form?a=1";
  ex->host = "example.test";
  ex->proto = "HTTP/1.1";
  ex->upgraded = upgraded;
  ex->request_header = base::HeaderMap{};
  ex->request_body.data = "a=1";
  ex->request_body.truncated = truncated;
  return ex;
}

// Splits off the text up to the next line feed (a carriage return before it is dropped).
std::string_view nextLine(std::string_view& in) {
  size_t nl = in.find('\n');
  std::string_view line = in.substr(0, nl);
  in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view first = nextLine(in);
  size_t sp = first.find(' ');
  if (sp == std::string_view::npos) return 0;

  net::Request req;
  req.method = std::string(first.substr(0, sp));
  req.target = std::string(first.substr(sp + 1));
  if (req.method.empty()) return 0;
  auto url = net::ParseRequestTarget(req.method, req.target);
  if (!url) return 0;  // the server answers 400 before any handler
  req.url = std::move(*url);
  while (!in.empty()) {
    std::string_view line = nextLine(in);
    if (line.empty()) break;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    std::string_view name = line.substr(0, colon), value = line.substr(colon + 1);
    while (value.starts_with(' ')) value.remove_prefix(1);
    if (base::EqualFold(name, "Host")) {
      req.host = std::string(value);
    } else {
      req.header.Add(name, value);
    }
  }
  if (req.url.has_authority() && !req.url.encoded_host_and_port().empty()) {
    req.host = std::string(req.url.encoded_host_and_port());
  }
  req.body = net::StringBody(std::string(in));
  req.content_length = static_cast<int64_t>(in.size());
  req.remote_addr = "127.0.0.1:50000";
  base::Stop stop = base::Stop::Never().Child();
  stop.Cancel();  // an event stream ends at once instead of waiting for news
  req.stop = stop;

  auto store = inspector::NewStore(10, 1 << 20);
  store->SetTunnels({inspector::Tunnel{"web", "https://web.example.test", "http://localhost:3000", false}});
  store->put(exchange("00000000000000a1", false, false));
  store->put(exchange("00000000000000a2", true, false));
  store->put(exchange("00000000000000a3", false, true));
  std::atomic<int> replays = 0;
  store->SetReplayer([&](std::shared_ptr<const inspector::Exchange>) {
    ++replays;
    return base::Error();
  });

  RecordingWriter w;
  inspector::Handler(store)(w, req);

  IW_FUZZ_CHECK(w.status_ >= 100 && w.status_ <= 599);
  std::string origin = req.header.Get("Origin");
  bool admitted = inspector::loopbackHost(req.host) &&
                  (origin.empty() || inspector::originMatchesHost(origin, req.host)) &&
                  (req.method == "GET" || req.method == "HEAD" ||
                   req.header.Get(inspector::kMarkerHeader) == inspector::kPageMarker);
  IW_FUZZ_CHECK(admitted == w.header_.Has("X-Frame-Options"));
  if (!admitted) {
    IW_FUZZ_CHECK(w.status_ == 403);
    IW_FUZZ_CHECK(replays == 0 && store->Count() == 3);
  }
  if (replays > 0) IW_FUZZ_CHECK(req.method == "POST" && w.status_ == 202);
  if (store->Count() != 3) IW_FUZZ_CHECK(req.method == "DELETE" && store->Count() == 0 && w.status_ == 204);
  return 0;
}
